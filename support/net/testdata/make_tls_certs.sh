#!/bin/sh
# Makes in $1 two server certificates signed by the test CA in $2 (ca.pem, ca.key):
# "cnonly" names localhost in its subject CN and has no subjectAltName; "rsa" has an RSA key
# (for RSA key exchange) and subjectAltName localhost, 127.0.0.1.
set -eu
d=$1
ca=$2
cd "$d"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cnonly.key -out cnonly.csr \
  -subj "/CN=localhost" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > cnonly.ext
openssl x509 -req -in cnonly.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -CAserial cnonly.srl \
  -days 2 -out cnonly.pem -extfile cnonly.ext 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/CN=rsa" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > rsa.ext
openssl x509 -req -in rsa.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -CAserial rsa.srl \
  -days 2 -out rsa.pem -extfile rsa.ext 2>/dev/null
