#!/usr/bin/python3
"""Recomputes every value typed into the vector files here with independent tools
(python3-cryptography, hashlib) and exits non-zero on the first mismatch."""
import hashlib
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = pathlib.Path(__file__).resolve().parent


def load(name):
    out = {}
    for line in (HERE / name).read_text().splitlines():
        if line.strip():
            k, _, v = line.partition(":")
            out[k.strip()] = bytes.fromhex(v.strip())
    return out


def check(label, got, want):
    if got != want:
        print(f"FAILED {label}: {got.hex()} != {want.hex()}")
        sys.exit(1)
    print(f"PASSED {label}")


g = load("gcm-mcgrew-viega-aes.txt")
for n in sorted({k.split("_")[0] for k in g}, key=lambda s: int(s[4:])):
    out = AESGCM(g[n + "_key"]).encrypt(g[n + "_iv"], g[n + "_pt"], g[n + "_aad"] or None)
    check(n, out, g[n + "_ct"] + g[n + "_tag"])

a = load("fips197-aes.txt")
for n in ("c1", "c3"):
    e = Cipher(algorithms.AES(a[n + "_key"]), modes.ECB()).encryptor()
    check("fips197 " + n, e.update(a[n + "_pt"]) + e.finalize(), a[n + "_ct"])

s = load("fips180-sha2.txt")
for k, v in s.items():
    if k.endswith("_msg") or k.startswith("million"):
        continue
    msg_name, alg = k.rsplit("_", 1)
    check(k, hashlib.new(alg, s[msg_name + "_msg"]).digest(), v)
check("million_a_sha256", hashlib.sha256(b"a" * 1000000).digest(), s["million_a_sha256"])

c = load("cavs-ecc-cdh-p256.txt")
for n in ("count0", "count1"):
    d = ec.derive_private_key(int.from_bytes(c[n + "_diut"], "big"), ec.SECP256R1())
    pub = d.public_key().public_numbers()
    check(n + " QIUT", pub.x.to_bytes(32, "big") + pub.y.to_bytes(32, "big"), c[n + "_qiutx"] + c[n + "_qiuty"])
    peer = ec.EllipticCurvePublicNumbers(int.from_bytes(c[n + "_qcavsx"], "big"),
                                         int.from_bytes(c[n + "_qcavsy"], "big"), ec.SECP256R1()).public_key()
    check(n + " ZIUT", d.exchange(ec.ECDH(), peer), c[n + "_ziut"])
