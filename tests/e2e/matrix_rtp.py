#!/usr/bin/env python3
"""The RTP of one matrix call as tshark reads it: matrix_rtp.py CAPTURE PTS [FAR]

CAPTURE holds the call's UDP on loopback, the phone sending from ports 20000-20999 and
the far end FAR (baresip when not given, or linphonec) from 23000-23999. tshark decodes
every datagram whose first bits say RTP version 2 (SRTP keeps its header in the clear);
what it reads as RTCP, DTLS or STUN is left out.

The phone must send one SSRC whose payload types, run by run, are PTS (comma-separated:
"0", or "0,8" for a call whose codec changed), its sequence numbers each one above the last
(modulo 2^16); the far end must send the last of PTS, and nothing outside PTS. Prints tshark's
own RTP stream table (-z rtp,streams) and one line per side; exits 0 when all holds, 1 when
not, 2 when tshark cannot read the capture.
"""
import sys

from wire_packets import rows, side_of, tshark, verdict


def streams(capture, far):
    """{(side, ssrc): [(seq, pt), ...]} in capture order, and each side's last payload type."""
    found, last = {}, {}
    for fields in rows(capture, "rtp and not rtcp and not dtls and not stun",
                       ["udp.srcport", "rtp.ssrc", "rtp.seq", "rtp.p_type"]):
        if not all(fields):
            continue
        port, ssrc, seq, pt = int(fields[0]), fields[1], int(fields[2]), int(fields[3])
        side = side_of(port, far)
        if side:
            found.setdefault((side, ssrc), []).append((seq, pt))
            last[side] = pt
    return found, last


def runs(packets):
    pts = []
    for _, pt in packets:
        if not pts or pts[-1] != pt:
            pts.append(pt)
    return pts


def gaps(packets):
    return sum(1 for (a, _), (b, _) in zip(packets, packets[1:]) if (b - a) % 65536 != 1)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    capture, want = argv[1], [int(x) for x in argv[2].split(",")]
    far = argv[3] if len(argv) == 4 else "baresip"
    try:
        print(tshark(["-r", capture, "-q", "-z", "rtp,streams"]).rstrip())
        found, last = streams(capture, far)
    except (OSError, RuntimeError) as e:
        print(f"tshark cannot read {capture}: {e}")
        return 2
    faults = []
    for side in ("phone", far):
        mine = {ssrc: p for (s, ssrc), p in found.items() if s == side}
        for ssrc, p in mine.items():
            print(f"{side}: SSRC {ssrc}, {len(p)} packets, payload types {','.join(map(str, runs(p)))}, "
                  f"{gaps(p)} breaks in the sequence numbers")
        if not mine:
            faults.append(f"no RTP from {side}")
            continue
        if side == "phone":
            if len(mine) != 1:
                faults.append(f"the phone sent {len(mine)} SSRCs, not one")
            for ssrc, p in mine.items():
                if runs(p) != want:
                    faults.append(f"the phone's SSRC {ssrc} ran payload types {runs(p)}, not {want}")
                if gaps(p):
                    faults.append(f"the phone's SSRC {ssrc} has {gaps(p)} breaks in its sequence numbers")
        else:
            every = {pt for p in mine.values() for _, pt in p}
            if every - set(want) or last[side] != want[-1]:
                faults.append(f"{far} sent payload types {sorted(every)}, ending with {last[side]}, not {want}")
    return verdict(faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
