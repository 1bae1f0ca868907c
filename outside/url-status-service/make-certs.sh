#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 / localhost signed by it.
# Usage: make-certs.sh <dir>  ->  <dir>/ca.pem, ca.key, server.pem, server.key
set -euo pipefail
dir=${1:?usage: make-certs.sh <dir>}
mkdir -p "$dir"
cd "$dir"

# EC keys keep certificate making fast enough to do in every test process.
openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=url-status-service test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null

cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
