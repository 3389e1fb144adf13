"""The packets of one matrix call's capture as tshark reads them, for matrix_rtp.py and
matrix_ice.py: the phone sends from ports 20000-20999, the far end from 23000-23999.

tshark decodes every datagram whose first bits say RTP version 2 as RTP (SRTP keeps its
header in the clear); with `stun` set it also tries every datagram as STUN, which a
connectivity check on a port tshark does not know as STUN's needs.
"""
import subprocess


def tshark(args, stun=False):
    """tshark's output for `args`; RuntimeError with its complaint when it fails."""
    heuristics = ["--enable-heuristic", "stun_udp"] if stun else []
    r = subprocess.run(["tshark", "-n", "-o", "rtp.heuristic_rtp:TRUE", *heuristics, *args],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or f"tshark exited {r.returncode}")
    return r.stdout


def side_of(port, far="baresip"):
    """Which side sent from `port`: "phone", `far`, or None for neither's range."""
    return "phone" if 20000 <= port <= 20999 else far if 23000 <= port <= 23999 else None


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
