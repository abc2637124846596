"""Reads and writes "bkv1." texts with python3-cryptography, for the interop test.

Request (JSON on stdin): {"salt": str, "iterations": int, "passphrases": [str],
"encrypt": [{"passphrase": str, "text": str}], "decrypt": [{"passphrase": str, "text": str}]}.
Reply (JSON on stdout): {"keys": [hex], "encrypted": [str], "decrypted": [str or null]}.
"""
import base64
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

request = json.load(sys.stdin)
salt = request["salt"].encode("ascii")
iterations = request["iterations"]
keys = {}


def key_for(passphrase):
    if passphrase not in keys:
        kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
        keys[passphrase] = kdf.derive(passphrase.encode("utf-8"))
    return keys[passphrase]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def decrypt(passphrase, text):
    head, nonce, sealed = text.split(".")
    if head != "bkv1":
        return None
    try:
        return AESGCM(key_for(passphrase)).decrypt(unb64(nonce), unb64(sealed), None).decode("utf-8")
    except InvalidTag:
        return None


reply = {
    "keys": [key_for(p).hex() for p in request["passphrases"]],
    "encrypted": [],
    "decrypted": [decrypt(d["passphrase"], d["text"]) for d in request["decrypt"]],
}
for e in request["encrypt"]:
    nonce = os.urandom(12)
    sealed = AESGCM(key_for(e["passphrase"])).encrypt(nonce, e["text"].encode("utf-8"), None)
    reply["encrypted"].append("bkv1." + b64(nonce) + "." + b64(sealed))
json.dump(reply, sys.stdout)
