#!/usr/bin/env bash
# Makes a throwaway test CA and the certificates of the loopback test peers.
#
#   tests/peers/make_test_ca.sh DIR
#
# Writes into DIR (created when missing):
#   ca.pem ca.der ca.key          the test CA (trusted by the tests)
#   server.pem server.key         a server certificate from that CA for
#                                 DNS:localhost, IP:127.0.0.1, DNS:127.0.0.1
#                                 (Wine matches DNS names only)
#   rogue.pem rogue.key           a self-signed certificate for the same
#                                 names that nothing trusts
set -euo pipefail

dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

san="subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
  -keyout ca.key -out ca.pem -subj "/CN=Kestrelhaus Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der

openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
  -subj "/CN=localhost" 2>/dev/null
cat >server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
$san
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
  -keyout rogue.key -out rogue.pem -subj "/CN=localhost" \
  -addext "$san" -addext "extendedKeyUsage=serverAuth" 2>/dev/null

openssl verify -CAfile ca.pem server.pem >/dev/null
