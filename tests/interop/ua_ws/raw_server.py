# A hand-written WebSocket server on a plain socket: it answers the Upgrade
# (accept from hashlib, the RFC 6455 section 1.3 rule), then sends one frame
# case a conforming server never sends, and prints the close code the client
# answers with (unmasking the client's frame itself).
# Usage: raw_server.py PORT CASE
import base64
import hashlib
import socket
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(first, payload, mask=None):
    n = len(payload)
    second = 0x80 if mask else 0
    if n <= 125:
        head = bytes([first, second | n])
    elif n <= 0xFFFF:
        head = bytes([first, second | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, second | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return head + mask + payload
    return head + payload


CASES = {
    "masked": frame(0x81, b"OPTIONS", mask=b"\x01\x02\x03\x04"),
    "rsv": bytes([0xC1, 0x00]),
    "non_minimal": bytes([0x81, 126, 0, 100]) + b"a" * 100,
    "too_long": frame(0x81, b"a" * 262145),
    "not_utf8": frame(0x81, b"\xc3\x28"),
    "close_one_byte": bytes([0x88, 0x01, 0x03]),
}


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    print("READY", flush=True)
    server.settimeout(20)
    conn, _ = server.accept()
    conn.settimeout(10)
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Protocol: sip\r\n\r\n")
    conn.sendall(CASES[case])
    head = read_exactly(conn, 2)
    if head[1] & 0x80 == 0:
        print("UNMASKED", flush=True)
        return
    n = head[1] & 0x7F
    mask = read_exactly(conn, 4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exactly(conn, n)))
    print("OPCODE", head[0] & 0x0F, flush=True)
    print("CLOSE", struct.unpack(">H", body[:2])[0] if len(body) >= 2 else "none", flush=True)


main()
