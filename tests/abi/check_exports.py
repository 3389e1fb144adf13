#!/usr/bin/env python3
"""Compare the functions a built library exports with the header's prototypes.

Every defined dynamic symbol must be a `brenvo_` function declared with BRENVO_API
in the header, and every declared function must be exported. Works on an ELF
shared object (nm -D) and on a PE DLL (objdump -p export table).
"""
import argparse
import re
import subprocess
import sys


def declared(header):
    text = open(header, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return set(re.findall(r"\bBRENVO_API\b[^;(]*?\b(brenvo_[a-z0-9_]+)\s*\(", text))


def exported(library, nm, objdump):
    if library.lower().endswith(".dll"):
        out = subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout
        names, in_table = set(), False
        for line in out.splitlines():
            if "[Ordinal/Name Pointer] Table" in line:
                in_table = True
                continue
            if in_table:
                m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
                if m:
                    names.add(m.group(1))
                elif line.strip() == "":
                    in_table = False
        return names
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = ap.parse_args()
    want = declared(args.header)
    have = exported(args.library, args.nm, args.objdump)
    ok = True
    if not want:
        print("no BRENVO_API prototypes found in the header")
        ok = False
    for name in sorted(have - want):
        print(f"exported but not declared in the header: {name}")
        ok = False
    for name in sorted(want - have):
        print(f"declared in the header but not exported: {name}")
        ok = False
    if ok:
        print(f"{len(want)} exports, all declared, nothing else exported")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
