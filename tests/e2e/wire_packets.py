"""The packets of one matrix call's capture as tshark reads them, for matrix_rtp.py and
matrix_ice.py: the phone sends from ports 20000-20999, the far end from 23000-23999.

tshark decodes every datagram whose first bits say RTP version 2 as RTP (SRTP keeps its
header in the clear); with `stun` set it also tries every datagram as STUN, which a
connectivity check on a port tshark does not know as STUN's needs. tshark gives some ports
of those ranges to dissectors of their own (23272 to A21, 20000 to DNP3), which then win
over the RTP heuristic; those dissectors are turned off.
"""
import functools
import subprocess

RANGES = ((20000, 20999), (23000, 23999))


@functools.cache
def port_claimers():
    """The dissectors tshark gives a UDP port of RANGES to, sorted."""
    r = subprocess.run(["tshark", "-G", "decodes"], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or f"tshark -G decodes exited {r.returncode}")
    found = set()
    for line in r.stdout.splitlines():
        f = line.split("\t")
        if len(f) >= 3 and f[0] == "udp.port" and f[1].isdigit() and \
                any(lo <= int(f[1]) <= hi for lo, hi in RANGES):
            found.add(f[2])
    return sorted(found)


def tshark(args, stun=False):
    """tshark's output for `args`; RuntimeError with its complaint when it fails."""
    heuristics = ["--enable-heuristic", "stun_udp"] if stun else []
    disabled = [a for name in port_claimers() for a in ("--disable-protocol", name)]
    r = subprocess.run(["tshark", "-n", "-o", "rtp.heuristic_rtp:TRUE", *heuristics, *disabled,
                        *args],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or f"tshark exited {r.returncode}")
    return r.stdout


def side_of(port, far="baresip"):
    """Which side sent from `port`: "phone", `far`, or None for neither's range."""
    (phone_lo, phone_hi), (far_lo, far_hi) = RANGES
    return "phone" if phone_lo <= port <= phone_hi else far if far_lo <= port <= far_hi else None


def rows(capture, shown, fields, stun=False):
    """For each packet of `capture` that the display filter `shown` keeps, the texts of
    `fields` (tshark's names, in order; empty where the packet has none). A line that does
    not split into that many fields is passed over."""
    args = ["-r", capture, "-Y", shown, "-T", "fields", "-E", "separator=|"]
    for name in fields:
        args += ["-e", name]
    for line in tshark(args, stun).splitlines():
        f = line.split("|")
        if len(f) == len(fields):
            yield f


def verdict(faults):
    """Prints each fault found; the exit status: 0 when there is none, 1 when there are."""
    for f in faults:
        print(f)
    return 1 if faults else 0
