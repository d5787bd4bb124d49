#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for "localhost" in OUTDIR:
#   ca.pem           the CA certificate (trust this one)
#   server.pem       the server certificate (DNS:localhost, IP:127.0.0.1, IP:::1)
#   server-key.pem   the server's private key (mode 0600)
# RSA keys, which every TLS stack here (Node, Go, Wine's crypt32) verifies.
# The CA's private key is deleted once the server certificate is signed, so
# nothing else can ever be issued under it. Running again keeps valid files
# as they are and makes a new set only when something is missing, expires
# within a day, or does not fit together.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
command -v openssl >/dev/null || { echo "make-cert: openssl is not installed (apt-get install openssl)" >&2; exit 1; }

ca=$out/ca.pem
cert=$out/server.pem
key=$out/server-key.pem

pubkey_of_cert() { openssl x509 -in "$1" -noout -pubkey 2>/dev/null; }
pubkey_of_key() { openssl pkey -in "$1" -pubout 2>/dev/null; }

current() {
  [ -s "$ca" ] && [ -s "$cert" ] && [ -s "$key" ] || return 1
  openssl verify -CAfile "$ca" -purpose sslserver "$cert" >/dev/null 2>&1 || return 1
  openssl x509 -in "$cert" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  openssl x509 -in "$ca" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  openssl x509 -in "$cert" -noout -ext subjectAltName 2>/dev/null | grep -q 'DNS:localhost' || return 1
  [ "$(pubkey_of_cert "$cert")" = "$(pubkey_of_key "$key")" ] || return 1
}

if current; then
  echo "make-cert: certificates in $out are current"
  exit 0
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.make-cert.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

cat >"$work/ca.ext" <<'EXT'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EXT

cat >"$work/server.ext" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EXT

# CA: self-signed, ten years.
openssl req -new -newkey rsa:2048 -nodes \
  -keyout "$work/ca-key.pem" -out "$work/ca.csr" \
  -subj "/O=Quelmar development/CN=Quelmar development CA $(date -u +%Y%m%dT%H%M%SZ)" 2>/dev/null
openssl x509 -req -in "$work/ca.csr" -signkey "$work/ca-key.pem" -days 3650 \
  -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/ca.ext" \
  -out "$work/ca.pem" 2>/dev/null

# Server: signed by the CA, one year.
openssl req -new -newkey rsa:2048 -nodes \
  -keyout "$work/server-key.pem" -out "$work/server.csr" \
  -subj "/O=Quelmar development/CN=localhost" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
  -days 365 -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/server.ext" \
  -out "$work/server.pem" 2>/dev/null

openssl verify -CAfile "$work/ca.pem" -purpose sslserver "$work/server.pem" >/dev/null

chmod 0644 "$work/ca.pem" "$work/server.pem"
chmod 0600 "$work/server-key.pem"
# Key first, then the certificates, each by rename.
mv -f "$work/server-key.pem" "$key"
mv -f "$work/server.pem" "$cert"
mv -f "$work/ca.pem" "$ca"
echo "make-cert: new CA and server certificate for localhost in $out"
