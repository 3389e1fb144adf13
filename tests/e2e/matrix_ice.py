#!/usr/bin/env python3
"""The ICE of one matrix call as tshark reads it: matrix_ice.py CAPTURE CONTROLLING [PATH]

CAPTURE holds the call's UDP, the phone sending from ports 20000-20999 and baresip from
23000-23999; CONTROLLING is the side that offered ICE first (phone or baresip). PATH, when
given, is the pair the phone reports as selected, "LOCAL REMOTE" (address:port each).

What must hold:
  - each side sent connectivity checks (STUN binding requests) and got success responses
    to some of them (a response counts when its transaction id is one of a request the
    other side sent over the same two addresses, reversed);
  - the controlling side's requests carry ICE-CONTROLLING, the controlled side's
    ICE-CONTROLLED, and no request carries both or neither;
  - the controlling side nominated a pair (a request with USE-CANDIDATE) that a success
    response answered: the nominated pair;
  - every RTP and RTCP packet of either side after the nomination went over the nominated
    pair (the phone's end to baresip's end or back), none anywhere else;
  - PATH, when given, is the nominated pair as the phone sees it.

Prints one line per side and the nominated pair; exits 0 when all holds, 1 when not, 2
when tshark cannot read the capture.
"""
import sys

from wire_packets import rows, side_of, verdict

BINDING_REQUEST, BINDING_SUCCESS = 0x0001, 0x0101
USE_CANDIDATE, ICE_CONTROLLED, ICE_CONTROLLING = 0x0025, 0x8029, 0x802A


def read(capture):
    """The STUN messages and the RTP/RTCP packets, each with its time and two addresses."""
    stun, media = [], []
    for f in rows(capture, "stun or ((rtp or rtcp) and not dtls)",
                  ["frame.time_relative", "ip.src", "udp.srcport", "ip.dst", "udp.dstport",
                   "stun.type", "stun.id", "stun.att.type", "rtp.ssrc", "rtcp.pt"], stun=True):
        if not f[2] or not f[4]:
            continue
        t, src, dst = float(f[0]), f"{f[1]}:{f[2]}", f"{f[3]}:{f[4]}"
        who = side_of(int(f[2]))
        if who is None:
            continue
        if f[5]:
            attrs = {int(a, 0) for a in f[7].split(",") if a}
            stun.append({"t": t, "from": src, "to": dst, "side": who, "type": int(f[5], 0), "id": f[6], "attrs": attrs})
        elif f[8] or f[9]:
            media.append({"t": t, "from": src, "to": dst, "side": who})
    return stun, media


def main(argv):
    if len(argv) not in (3, 4) or argv[2] not in ("phone", "baresip"):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    capture, controlling = argv[1], argv[2]
    path = argv[3].split() if len(argv) == 4 else None
    try:
        stun, media = read(capture)
    except (OSError, RuntimeError) as e:
        print(f"tshark cannot read {capture}: {e}")
        return 2
    faults = []
    requests = {(m["id"], m["from"], m["to"]): m for m in stun if m["type"] == BINDING_REQUEST}
    answered = set()
    for m in stun:
        if m["type"] == BINDING_SUCCESS:
            req = requests.get((m["id"], m["to"], m["from"]))
            if req is not None and req["side"] != m["side"]:
                answered.add((m["id"], m["to"], m["from"]))
    nominated = None
    for side in ("phone", "baresip"):
        mine = [m for m in requests.values() if m["side"] == side]
        ok = [m for m in mine if (m["id"], m["from"], m["to"]) in answered]
        role = ICE_CONTROLLING if side == controlling else ICE_CONTROLLED
        wrong = [m for m in mine if (role not in m["attrs"]) or ({ICE_CONTROLLING, ICE_CONTROLLED} <= m["attrs"])]
        nominations = [m for m in ok if USE_CANDIDATE in m["attrs"]]
        pairs = sorted({f'{m["from"]} -> {m["to"]}' for m in mine})
        print(f"{side}: {len(mine)} binding requests over {len(pairs)} pairs ({'; '.join(pairs)}), "
              f"{len(ok)} answered with success, {len([m for m in mine if USE_CANDIDATE in m['attrs']])} "
              f"with USE-CANDIDATE, {'ICE-CONTROLLING' if role == ICE_CONTROLLING else 'ICE-CONTROLLED'}")
        if not mine:
            faults.append(f"{side} sent no connectivity checks")
        elif not ok:
            faults.append(f"none of {side}'s connectivity checks got a success response")
        if wrong:
            faults.append(f"{len(wrong)} of {side}'s requests do not carry "
                          f"{'ICE-CONTROLLING' if role == ICE_CONTROLLING else 'ICE-CONTROLLED'} alone")
        if side == controlling:
            if not nominations:
                faults.append(f"{side}, controlling, nominated no pair that was answered")
            else:
                first = min(nominations, key=lambda m: m["t"])
                nominated = first
                others = {(m["from"], m["to"]) for m in nominations} - {(first["from"], first["to"])}
                if others:
                    faults.append(f"{side} nominated more than one pair: {sorted(others)}")
        elif [m for m in mine if USE_CANDIDATE in m["attrs"]]:
            faults.append(f"{side}, controlled, sent USE-CANDIDATE")
    if nominated is not None:
        ends = {nominated["side"]: nominated["from"], ("baresip" if nominated["side"] == "phone" else "phone"): nominated["to"]}
        print(f"nominated pair: phone {ends['phone']}, baresip {ends['baresip']} (at {nominated['t']:.3f} s)")
        after = [p for p in media if p["t"] >= nominated["t"]]
        for side in ("phone", "baresip"):
            far = "baresip" if side == "phone" else "phone"
            sent = [p for p in after if p["side"] == side]
            off = [p for p in sent if (p["from"], p["to"]) != (ends[side], ends[far])]
            before = len([p for p in media if p["side"] == side and p["t"] < nominated["t"]])
            print(f"{side}: {len(sent)} RTP/RTCP packets after the nomination, {len(off)} off the nominated pair, "
                  f"{before} before it")
            if not sent:
                faults.append(f"no RTP from {side} after the nomination")
            if off:
                faults.append(f"{len(off)} packets from {side} went elsewhere than the nominated pair, "
                              f"e.g. {off[0]['from']} -> {off[0]['to']}")
        if path is not None and path != [ends["phone"], ends["baresip"]]:
            faults.append(f"the phone reports the pair {path[0]} to {path[1]}, not the nominated one")
    return verdict(faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
