#!/bin/sh
# Makes the RSA test material with the openssl command (run once; the private keys
# are not kept). Signatures are PKCS#1 v1.5 over SHA-256 of rsa-message.txt, plus one
# RSA-PSS signature and a P-256 key, both of which the PKCS#1 verifier must refuse.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
printf 'INVITE sip:bob@example.org SIP/2.0\r\n' > rsa-message.txt
for bits in 1024 2048 3072; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$tmp/rsa$bits.pem"
  openssl pkey -in "$tmp/rsa$bits.pem" -pubout -outform DER -out rsa$bits-spki.der
  openssl dgst -sha256 -sign "$tmp/rsa$bits.pem" -out rsa$bits-sig.bin rsa-message.txt
done
openssl dgst -sha256 -sign "$tmp/rsa2048.pem" -sigopt rsa_padding_mode:pss -out rsa2048-pss-sig.bin rsa-message.txt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec.pem"
openssl pkey -in "$tmp/ec.pem" -pubout -outform DER -out p256-spki.der
rm -rf "$tmp"
