#!/bin/sh
# Makes a throwaway CA and a server certificate signed by it, for tests.
# Usage: test_ca.sh DIR [NAME...]   (names default to localhost 127.0.0.1 ::1)
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key (keys mode 0600).
set -eu
dir=$1
shift
[ $# -gt 0 ] || set -- localhost 127.0.0.1 ::1
mkdir -p "$dir"
san=""
for n in "$@"; do
  case $n in
    *:*) entry="IP:$n" ;;
    *[!0-9.]*) entry="DNS:$n" ;;
    *) entry="IP:$n" ;;
  esac
  san="${san:+$san,}$entry"
done
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=qelvor test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=$1" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  "$san" >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
chmod 0644 "$dir/ca.pem" "$dir/server.pem"
