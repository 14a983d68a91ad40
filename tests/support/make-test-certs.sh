#!/usr/bin/env bash
# make-test-certs.sh OUTDIR HOST...
# Makes a throw-away test CA (ca.pem, ca.key) and one server certificate
# (server.pem, server.key) valid for every HOST given plus localhost and 127.0.0.1.
# For tests only: the CA key sits beside the certificates, unencrypted.
set -euo pipefail
if [ "$#" -lt 1 ]; then
  echo "usage: $0 OUTDIR HOST..." >&2
  exit 64
fi
out=$1
shift
mkdir -p "$out"
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Subject alternative names, each once; IP literals as IP entries.
declare -A seen=()
san=""
for host in "$@" localhost 127.0.0.1; do
  [ -n "$host" ] || continue
  [ -z "${seen[$host]:-}" ] || continue
  seen[$host]=1
  if [[ "$host" =~ ^[0-9.]+$ || "$host" == *:* ]]; then
    entry="IP:$host"
  else
    entry="DNS:$host"
  fi
  san="${san:+$san,}$entry"
done
first=${1:-localhost}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/ca.key" -out "$work/ca.pem" -days 825 -subj "/CN=Pelto throw-away test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$first" 2>/dev/null

cat >"$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 825 -extfile "$work/server.ext" \
  -out "$work/server.pem" 2>/dev/null

# Moved into place only when all four exist, so a half-made set never looks complete.
chmod 644 "$work/ca.pem" "$work/server.pem"
for f in ca.key server.key ca.pem server.pem; do mv -f "$work/$f" "$out/$f.new"; done
for f in ca.key server.key ca.pem server.pem; do mv -f "$out/$f.new" "$out/$f"; done
