#!/usr/bin/env python3
"""Generate the library's description of its C records from include/brenvo.h.

Reads every `/** doc */ typedef struct|union brenvo_x_t { /** doc */ type name; ... } brenvo_x_t;`
of the public header and writes src/ffi/abi_description_table.inc: for each record,
in the fixed order below, its mixed-case name, doc lines, members (name, type text,
doc lines), `sizeof` expression and union flag.

  gen_abi_description.py --header include/brenvo.h --output src/ffi/abi_description_table.inc
  gen_abi_description.py ... --compare src/ffi/abi_description_table.inc   (fails when they differ)

A record of the list that the header lacks is an error, unless --partial is given
(while the header is still being assembled).
"""
import argparse
import re
import sys

# The description's order, which brenvo_abi_struct_size searches in.
ORDER = """
BrenvoAbiVersion BrenvoCapabilities BrenvoCounters BrenvoStackConfig BrenvoPollResult
BrenvoStackSettings BrenvoHeader BrenvoAccountConfig BrenvoCallConfig BrenvoCodecInfo
BrenvoCodecCandidate BrenvoPathCandidate BrenvoMediaInfo BrenvoStreamStats BrenvoMediaPacket
BrenvoProcessorFrame BrenvoTransmit BrenvoTransportFailure BrenvoRegistrationEvent BrenvoCallEvent
BrenvoTransferEvent BrenvoMediaEvent BrenvoRecoveryEvent BrenvoTransportWantedEvent
BrenvoSubscriptionEvent BrenvoAnnounceEvent BrenvoResolveEvent BrenvoMessageEvent BrenvoNatEvent
BrenvoNatRelayEvent BrenvoReferralEvent BrenvoTurnStreamEvent BrenvoAudioEvent BrenvoStunServerEvent
BrenvoVerificationEvent BrenvoProgressEvent BrenvoConferenceEvent BrenvoTextEvent BrenvoPresenceEvent
BrenvoTransportFailedEvent BrenvoLocalConferenceEvent BrenvoLocateEvent BrenvoChallengeEvent
BrenvoTokenEvent BrenvoNetworkTestEvent BrenvoEventPayload BrenvoEvent BrenvoSuspending
BrenvoScreenRequest BrenvoSubscribeConfig BrenvoWatchedDialog BrenvoPushEcho BrenvoAudioDevice
BrenvoAudioInfo BrenvoAudioTransmit BrenvoLogRecord BrenvoStirConfig BrenvoStreamEncryption
BrenvoProgressConfig BrenvoConsentTone BrenvoRecordingOptions BrenvoConference BrenvoConferenceUser
BrenvoPresence BrenvoRecordConfig BrenvoLocalConferenceConfig BrenvoLocalConferenceInfo
BrenvoLocalConferenceMember BrenvoPinnedCertificate BrenvoNetworkTestConfig
""".split()
assert len(ORDER) == 70 and len(set(ORDER)) == 70

RECORD = re.compile(
    r"/\*\*(?P<doc>(?:(?!\*/).)*)\*/\s*typedef\s+(?P<kind>struct|union)\s+(?P<tag>brenvo_\w+_t)\s*\{"
    r"(?P<body>.*?)\}\s*(?P<alias>brenvo_\w+_t)\s*;",
    re.S,
)
MEMBER = re.compile(
    r"/\*\*(?P<doc>(?:(?!\*/).)*)\*/\s*(?P<decl>[^;/]+?)\s*;", re.S
)
DECL = re.compile(r"^(?P<type>.*?[\s\*])(?P<name>[A-Za-z_]\w*)\s*(?P<array>(?:\[\s*\w+\s*\])*)$", re.S)


def doc_lines(raw):
    lines = []
    for line in raw.splitlines():
        line = line.strip()
        if line.startswith("*"):
            line = line[1:].strip()
        if line:
            lines.append(line)
    return lines


def mixed_name(c_name):
    if not c_name.endswith("_t"):
        raise ValueError(c_name)
    return "".join(word.capitalize() for word in c_name[:-2].split("_"))


def c_name(mixed):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", mixed).lower() + "_t"


def normalize_type(text):
    text = " ".join(text.split())
    text = re.sub(r"\s*\*\s*", " *", text)  # "const char *" whatever the spacing
    return text.strip()


def parse(header_text):
    records = {}
    for m in RECORD.finditer(header_text):
        tag, alias = m.group("tag"), m.group("alias")
        if tag != alias:
            raise SystemExit(f"typedef name {alias} differs from its tag {tag}")
        body = m.group("body")
        members = []
        consumed = MEMBER.sub("", body)
        if consumed.strip():
            raise SystemExit(f"{tag}: text outside the /** doc */ type name; shape: {consumed.strip()[:60]!r}")
        for mm in MEMBER.finditer(body):
            d = DECL.match(" ".join(mm.group("decl").split()))
            if not d:
                raise SystemExit(f"{tag}: cannot read member {mm.group('decl')!r}")
            type_text = normalize_type(d.group("type"))
            array = re.sub(r"\s+", "", d.group("array"))
            members.append((d.group("name"), type_text + array, doc_lines(mm.group("doc"))))
        if not members:
            raise SystemExit(f"{tag} has no members")
        name = mixed_name(tag)
        if c_name(name) != tag:
            raise SystemExit(f"{tag} does not map back from {name}")
        if name in records:
            raise SystemExit(f"{tag} is defined twice")
        records[name] = {
            "c_name": tag,
            "doc": doc_lines(m.group("doc")),
            "members": members,
            "union": m.group("kind") == "union",
        }
    return records


def literal(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{out}"'


def render(records, partial):
    missing = [n for n in ORDER if n not in records]
    extra = [n for n in records if n not in ORDER]
    if extra:
        raise SystemExit("records the description does not list: " + ", ".join(extra))
    if missing and not partial:
        raise SystemExit("records missing from the header: " + ", ".join(missing))
    present = [n for n in ORDER if n in records]
    out = [
        "// Generated by scripts/gen_abi_description.py from include/brenvo.h; do not edit.",
        f"// {len(present)} of {len(ORDER)} records.",
        "",
    ]

    def doc_array(ident, lines):
        if not lines:
            return "{}"
        out.append(f"constexpr std::string_view {ident}[] = {{")
        for line in lines:
            out.append(f"    {literal(line)},")
        out.append("};")
        return ident

    entries = []
    for i, name in enumerate(present):
        rec = records[name]
        rec_doc = doc_array(f"kDoc{i}", rec["doc"])
        member_refs = []
        for j, (mname, mtype, mdoc) in enumerate(rec["members"]):
            member_refs.append((mname, mtype, doc_array(f"kDoc{i}_{j}", mdoc)))
        out.append(f"constexpr MemberDescription kMembers{i}[] = {{")
        for mname, mtype, ref in member_refs:
            out.append(f"    {{{literal(mname)}, {literal(mtype)}, {ref}}},")
        out.append("};")
        out.append("")
        entries.append(
            f"    {{{literal(name)}, {rec_doc}, kMembers{i}, sizeof({rec['c_name']}), "
            f"{'true' if rec['union'] else 'false'}}},"
        )
    out.append("constexpr RecordDescription kRecords[] = {")
    out.extend(entries)
    out.append("};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--compare", help="fail when the generated text differs from this file")
    ap.add_argument("--partial", action="store_true", help="accept a header that lacks records of the list")
    args = ap.parse_args()
    with open(args.header, encoding="utf-8") as f:
        records = parse(f.read())
    text = render(records, args.partial)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    if args.compare:
        with open(args.compare, encoding="utf-8") as f:
            committed = f.read()
        if committed != text:
            print(f"{args.compare} is out of date: run scripts/gen_abi_description.py "
                  f"--header include/brenvo.h --output {args.compare}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
