#!/usr/bin/env bash
# Makes a throw-away certificate authority for a cell in DIR: ca.pem/ca.key, a server
# certificate server.pem/server.key for the given names and addresses (127.0.0.1, ::1 and
# localhost always), and a client certificate client.pem/client.key. Keys are 0600.
#   scripts/cell-pki.sh DIR [NAME_OR_ADDRESS...]
set -euo pipefail
dir=${1:?usage: cell-pki.sh DIR [NAME_OR_ADDRESS...]}
shift
mkdir -p "$dir"
cd "$dir"
umask 077

san="IP:127.0.0.1,IP:::1,DNS:localhost"
for n in "$@"; do
  if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then san+=",IP:$n"; else san+=",DNS:$n"; fi
done

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
sign() {  # name subject extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Cordane cell CA" -days 30 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
sign server "/CN=cordane" "subjectAltName=$san
extendedKeyUsage=serverAuth"
sign client "/CN=cordane-cell" "extendedKeyUsage=clientAuth"
rm -f ca.srl
chmod 0644 ca.pem server.pem client.pem
