#!/usr/bin/python3
"""Writes the oracle tables in this folder from independent implementations:
hashlib (SHA-256 boundary lengths), python3-ecdsa (RFC 6979 signatures and nonces,
checked again with python3-cryptography) and python3-cryptography (ECDH).
Every input is derived from fixed seeds, so a rerun writes the same files."""
import hashlib
import pathlib

import ecdsa
from ecdsa.util import sigencode_der, sigencode_strings
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = pathlib.Path(__file__).resolve().parent
N = ecdsa.NIST256p.order
P = ecdsa.NIST256p.curve.p()
B = ecdsa.NIST256p.curve.b()


def seed(text):
    return hashlib.sha256(text.encode()).digest()


def i2b(v):
    return v.to_bytes(32, "big")


def write(name, header, rows):
    with open(HERE / name, "w") as f:
        for line in header:
            f.write(f"# {line}\n")
        for k, v in rows:
            f.write(f"{k}: {v.hex()}\n")


# SHA-256 around the padding boundaries: message i of length L is bytes (j * 7 + L) % 256.
rows = []
for length in (1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000):
    msg = bytes((j * 7 + length) % 256 for j in range(length))
    rows.append((f"len{length}_msg", msg))
    rows.append((f"len{length}_sha256", hashlib.sha256(msg).digest()))
write("sha256-lengths.txt", ["hashlib.sha256 of messages around the 55/56/64-byte padding boundaries"], rows)

# Deterministic ECDSA over P-256: keys at the ends of the range and seeded ones; digests
# that are zero, all-ones (>= n, so bits2octets reduces), exactly n, and hashes of text.
keys = [1, 2, N - 1, N - 2] + [int.from_bytes(seed(f"ecdsa key {i}"), "big") % (N - 1) + 1 for i in range(6)]
digests = [bytes(32), b"\xff" * 32, i2b(N)] + [seed(f"message {i}") for i in range(7)]
rows = []
for i, (d, h) in enumerate(zip(keys, digests)):
    sk = ecdsa.SigningKey.from_secret_exponent(d, curve=ecdsa.NIST256p, hashfunc=hashlib.sha256)
    vk = sk.get_verifying_key()
    raw = sk.sign_digest_deterministic(h, hashfunc=hashlib.sha256, sigencode=sigencode_strings)
    der = sk.sign_digest_deterministic(h, hashfunc=hashlib.sha256, sigencode=sigencode_der)
    ks = [ecdsa.rfc6979.generate_k(N, d, hashlib.sha256, h, retry_gen=g) for g in range(3)]
    # The same signature must verify under an unrelated implementation.
    pub = ec.EllipticCurvePublicNumbers(vk.pubkey.point.x(), vk.pubkey.point.y(), ec.SECP256R1()).public_key()
    pub.verify(der, h, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    assert utils.decode_dss_signature(der) == (int.from_bytes(raw[0], "big"), int.from_bytes(raw[1], "big"))
    rows += [(f"case{i}_d", i2b(d)), (f"case{i}_pub", b"\x04" + vk.to_string()), (f"case{i}_digest", h),
             (f"case{i}_k0", i2b(ks[0])), (f"case{i}_k1", i2b(ks[1])), (f"case{i}_k2", i2b(ks[2])),
             (f"case{i}_r", raw[0]), (f"case{i}_s", raw[1]), (f"case{i}_der", der)]
write("ecdsa-p256-oracle.txt",
      ["python3-ecdsa sign_digest_deterministic (SHA-256) and rfc6979.generate_k with retry_gen 0, 1, 2;",
       "each DER signature verified by python3-cryptography"], rows)

# ECDH: shared secrets computed by python3-cryptography, with the peer in both SEC1 forms.
rows = []
for i in range(6):
    d = ec.derive_private_key(int.from_bytes(seed(f"ecdh key {i}"), "big") % (N - 1) + 1, ec.SECP256R1())
    peer = ec.derive_private_key(int.from_bytes(seed(f"ecdh peer {i}"), "big") % (N - 1) + 1, ec.SECP256R1())
    pp = peer.public_key()
    rows += [(f"case{i}_d", i2b(d.private_numbers().private_value)),
             (f"case{i}_pub", d.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)),
             (f"case{i}_peer", pp.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)),
             (f"case{i}_peer_compressed", pp.public_bytes(Encoding.X962, PublicFormat.CompressedPoint)),
             (f"case{i}_shared", d.exchange(ec.ECDH(), pp))]
write("ecdh-p256-oracle.txt", ["python3-cryptography ECDH over P-256"], rows)

# A valid point with a small x, so x + p still fits 32 bytes: (x + p, y) names the same
# point only if a parser reduces coordinates mod p, which it must not do.
x = 0
while True:
    rhs = (x * x * x - 3 * x + B) % P
    if pow(rhs, (P - 1) // 2, P) == 1:
        y = pow(rhs, (P + 1) // 4, P)
        break
    x += 1
assert (y * y - rhs) % P == 0 and x + P < 2 ** 256
write("p256-edge-points.txt", ["small_x: a point on P-256; x_plus_p: the same with p added to x (not canonical)"],
      [("small_x", b"\x04" + i2b(x) + i2b(y)), ("x_plus_p", b"\x04" + i2b(x + P) + i2b(y))])
print("written")
