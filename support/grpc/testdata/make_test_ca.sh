#!/bin/sh
# Makes two test CAs in $1: "ca" signs "server" (localhost, 127.0.0.1, ::1) and
# "wrongname" (other.test); "otherca" signs "foreign" (localhost, 127.0.0.1).
set -eu
d=$1
cd "$d"
mkca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 2 -subj "/CN=$1 test root" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
mkcert() {  # name ca san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -out "$1.pem" \
    -extfile "$1.ext" 2>/dev/null
}
mkca ca
mkca otherca
mkcert server ca "DNS:localhost,IP:127.0.0.1,IP:::1"
mkcert wrongname ca "DNS:other.test"
mkcert foreign otherca "DNS:localhost,IP:127.0.0.1"
