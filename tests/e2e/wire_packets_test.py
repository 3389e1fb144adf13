#!/usr/bin/env python3
"""wire_packets reads RTP from every port of the phone's and the far end's ranges, the ports
tshark gives to dissectors of their own among them: wire_packets_test.py

Writes a capture holding one RTP packet from each such port (and from two ports no
dissector claims) to a port of the other range, and checks that rows() reads each one as
RTP with its SSRC, sequence number and payload type. Exits 0 when all are read, 1 when
not, 77 when tshark is not installed.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_packets import RANGES, rows, side_of, verdict  # noqa: E402


def claimed_ports():
    """The UDP ports of RANGES that tshark hands to a dissector by number."""
    out = subprocess.run(["tshark", "-G", "decodes"], capture_output=True, text=True).stdout
    ports = set()
    for line in out.splitlines():
        f = line.split("\t")
        if len(f) >= 3 and f[0] == "udp.port" and f[1].isdigit():
            port = int(f[1])
            if any(lo <= port <= hi for lo, hi in RANGES):
                ports.add(port)
    return sorted(ports)


def checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(src_port, dst_port, seq, ssrc):
    """An Ethernet frame carrying one PCMU RTP packet over IPv4 loopback."""
    rtp = struct.pack("!BBHII", 0x80, 0, seq, seq * 160, ssrc) + bytes([0xFF]) * 160
    udp = struct.pack("!HHHH", src_port, dst_port, 8 + len(rtp), 0) + rtp
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), seq, 0, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return bytes(12) + b"\x08\x00" + ip + udp


def write_capture(path, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, f in enumerate(frames):
            out.write(struct.pack("<IIII", 1_700_000_000 + i, 0, len(f), len(f)) + f)


def main():
    if shutil.which("tshark") is None:
        print("tshark is not installed")
        return 77
    (phone_lo, _), (far_lo, _) = RANGES
    sources = sorted(set(claimed_ports()) | {phone_lo + 10, far_lo + 10})
    sent = {}
    frames = []
    for seq, port in enumerate(sources, start=1):
        other = far_lo + 10 if side_of(port) == "phone" else phone_lo + 10
        ssrc = 0x10000 + port
        sent[port] = (ssrc, seq)
        frames.append(frame(port, other, seq, ssrc))
    with tempfile.TemporaryDirectory() as scratch:
        capture = os.path.join(scratch, "ports.pcap")
        write_capture(capture, frames)
        read = {int(f[0]): (int(f[1], 16), int(f[2]), int(f[3]))
                for f in rows(capture, "rtp", ["udp.srcport", "rtp.ssrc", "rtp.seq", "rtp.p_type"])
                if all(f)}
    faults = []
    for port, (ssrc, seq) in sent.items():
        if read.get(port) != (ssrc, seq, 0):
            faults.append(f"RTP from port {port} read as {read.get(port)}, "
                          f"sent SSRC {ssrc:#x} seq {seq} PT 0")
    print(f"{len(sources)} source ports, claimed by tshark: {claimed_ports()}")
    return verdict(faults)


if __name__ == "__main__":
    sys.exit(main())
