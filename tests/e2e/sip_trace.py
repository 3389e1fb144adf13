#!/usr/bin/env python3
"""The SIP messages in baresip's trace (baresip -s), one line each: sip_trace.py LOG.

    UDP 127.0.0.1:5060 -> 127.0.0.1:5070 INVITE sdp=2,sendonly
    UDP 127.0.0.1:5070 -> 127.0.0.1:5060 200/INVITE sdp=2,recvonly
    TCP 127.0.0.1:5070 -> 127.0.0.1:5060 NOTIFY state=terminated;reason=noresource sipfrag=200

that is: the protocol it went by, source and destination; the request method, or the
response status and its CSeq method; for an SDP body its o= session version and the audio
stream's direction (sendrecv when the body names none, as RFC 3264 has it; the media-level
attribute wins over the session-level one); for a NOTIFY its Subscription-State and the
status of a message/sipfrag body. Exit 0, or 2 when the file cannot be read.
"""
import re
import sys

DIRECTIONS = ("sendrecv", "sendonly", "recvonly", "inactive")


def messages(text):
    # baresip prints each traced message after a line "UDP SRC -> DST" and ends it with a
    # colour reset; its status line may share the lines around, never the message's own.
    heads = list(re.finditer(r"^(UDP|TCP|TLS) (\S+) -> (\S+)\r?$", text, flags=re.M))
    for i, h in enumerate(heads):
        stop = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        raw = text[h.end() : stop].split("\x1b[;m", 1)[0].lstrip("\r\n")
        head, _, body = raw.partition("\r\n\r\n")
        yield h.group(1), h.group(2), h.group(3), head.split("\r\n"), body.split("\r\n")


def header(lines, name):
    for line in lines[1:]:
        field, sep, value = line.partition(":")
        if sep and field.strip().lower() == name:
            return value.strip()
    return ""


def sdp(body):
    version = None
    session_dir = media_dir = None
    in_audio = False
    for line in body:
        if line.startswith("o="):
            fields = line[2:].split()
            if len(fields) >= 3:
                version = fields[2]
        elif line.startswith("m="):
            in_audio = line.startswith("m=audio")
        elif line.startswith("a=") and line[2:] in DIRECTIONS:
            if in_audio:
                media_dir = line[2:]
            elif session_dir is None:
                session_dir = line[2:]
    if version is None:
        return None
    return f"sdp={version},{media_dir or session_dir or 'sendrecv'}"


def describe(head, body):
    first = head[0]
    status = re.match(r"^SIP/2\.0 (\d{3}) ", first)
    cseq = header(head, "cseq").split()
    kind = f"{status.group(1)}/{cseq[-1] if cseq else '?'}" if status else first.split(" ", 1)[0]
    out = [kind]
    content_type = header(head, "content-type").lower()
    if content_type.startswith("application/sdp"):
        out.append(sdp(body) or "sdp=unreadable")
    if kind == "NOTIFY":
        out.append("state=" + (header(head, "subscription-state").replace(" ", "") or "none"))
        if content_type.startswith("message/sipfrag"):
            frag = re.match(r"^SIP/2\.0 (\d{3})", body[0] if body else "")
            out.append("sipfrag=" + (frag.group(1) if frag else "unreadable"))
    return out


def main():
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace", newline="") as f:
            text = f.read()
    except (OSError, IndexError) as e:
        print(f"sip_trace.py: {e}", file=sys.stderr)
        return 2
    for protocol, src, dst, head, body in messages(text):
        if head and head[0]:
            print(protocol, src, "->", dst, *describe(head, body))
    return 0


if __name__ == "__main__":
    sys.exit(main())
