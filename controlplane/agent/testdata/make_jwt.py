"""Test keys, their JWK set, and JWTs signed with python3-jwt.

Usage: make_jwt.py DIR < order.json
DIR keeps the keys between calls (made on first use): rsa, rsa_other, ec256, ec384, ed, hmac.
The order is {"tokens": [{"name": N, "key": K, "alg": A, "kid": KID or null, "claims": {...}}]}.
Prints {"jwks": {"keys": [...]}, "tokens": {N: token}}; each key's kid is its name.
"""
import base64
import json
import os
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

d = sys.argv[1]


def load_or_make(name, make):
    path = os.path.join(d, name + ".pem")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = make()
    data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    return key


keys = {
    "rsa": load_or_make("rsa", lambda: rsa.generate_private_key(65537, 2048)),
    "rsa_other": load_or_make("rsa_other", lambda: rsa.generate_private_key(65537, 2048)),
    "ec256": load_or_make("ec256", lambda: ec.generate_private_key(ec.SECP256R1())),
    "ec384": load_or_make("ec384", lambda: ec.generate_private_key(ec.SECP384R1())),
    "ed": load_or_make("ed", ed25519.Ed25519PrivateKey.generate),
}
secret = b"test-hmac-secret-of-32-bytes-len"

jwks = []
for name in ("rsa", "ec256", "ec384", "ed"):
    pub = keys[name].public_key()
    if name == "rsa":
        j = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(pub))
    elif name == "ed":
        j = json.loads(jwt.algorithms.OKPAlgorithm.to_jwk(pub))
    else:
        j = json.loads(jwt.algorithms.ECAlgorithm.to_jwk(pub))
        # Coordinates are full-length (RFC 7518 6.2.1.2); this python3-jwt drops leading zero bytes,
        # which made one key in about a hundred a malformed one.
        size = (pub.curve.key_size + 7) // 8
        numbers = pub.public_numbers()
        for field, value in (("x", numbers.x), ("y", numbers.y)):
            j[field] = base64.urlsafe_b64encode(value.to_bytes(size, "big")).rstrip(b"=").decode()
    j["kid"] = name
    jwks.append(j)
h = json.loads(jwt.algorithms.HMACAlgorithm.to_jwk(secret))
h["kid"] = "hmac"
jwks.append(h)

order = json.load(sys.stdin)
tokens = {}
for t in order["tokens"]:
    key = secret if t["key"] == "hmac" else keys[t["key"]]
    headers = {"kid": t["kid"]} if t.get("kid") is not None else None
    tokens[t["name"]] = jwt.encode(t["claims"], key, algorithm=t["alg"], headers=headers)
print(json.dumps({"jwks": {"keys": jwks}, "tokens": tokens}))
