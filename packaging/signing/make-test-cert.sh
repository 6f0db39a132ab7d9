#!/usr/bin/env bash
# Makes the test code-signing certificate of a build, used when no
# organisation's certificate is given (packaging/signing/signing.cmake):
#
#   make-test-cert.sh DIR
#
# writes into DIR
#   test-ca.crt        the test CA's certificate (PEM): what a verification
#                      trusts, e.g. osslsigncode verify -CAfile DIR/test-ca.crt
#   test-signing.p12   the signing certificate (code signing only, issued by
#                      that CA) with its key and the CA certificate
#   test-signing.pass  the random password of test-signing.p12
# The CA's own key is thrown away once the signing certificate is issued, so
# that nothing else can ever be issued under that CA. Nothing of this belongs
# in the repository: DIR is in the build folder.
set -euo pipefail

dir=$1
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

openssl rand -hex 24 >"$work/pass"
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 \
  -subj "/O=Kestrelhaus/CN=Kestrelhaus Manager Test CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -new -newkey rsa:3072 -nodes -sha256 \
  -subj "/O=Kestrelhaus/CN=Kestrelhaus Manager Test Signing" \
  -keyout "$work/signing.key" -out "$work/signing.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$work/ext"
openssl x509 -req -sha256 -days 3650 -in "$work/signing.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/ext" -out "$work/signing.crt" 2>/dev/null
openssl pkcs12 -export -inkey "$work/signing.key" -in "$work/signing.crt" -certfile "$work/ca.crt" \
  -name "Kestrelhaus Manager Test Signing" -passout "file:$work/pass" -out "$work/signing.p12"

# The CA certificate last: its presence tells the build the set is complete.
mv "$work/pass" "$dir/test-signing.pass"
mv "$work/signing.p12" "$dir/test-signing.p12"
chmod 644 "$work/ca.crt"
mv "$work/ca.crt" "$dir/test-ca.crt"
