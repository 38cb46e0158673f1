#!/usr/bin/python3
"""Independent reader of the attachment stream format, written from its description alone.

usage: decrypt_stream.py <keyset json> <aad> <ciphertext file> <plaintext out>
Exits 0 after writing the plaintext, 1 when anything fails to authenticate.
"""
import base64
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SEGMENT = 1 << 20
TAG = 16


def main():
    keyset = json.loads(sys.argv[1])
    assert keyset["version"] == 1 and keyset["type"] == "aes256-gcm-hkdf-stream"
    assert keyset["segmentSize"] == SEGMENT
    main_key = base64.b64decode(keyset["key"], validate=True)
    aad = sys.argv[2].encode("utf-8")
    data = open(sys.argv[3], "rb").read()

    header_len = data[0]
    assert header_len == 40, "header length"
    salt = data[1:33]
    prefix = data[33:40]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=aad).derive(main_key)
    gcm = AESGCM(key)

    segments = []
    pos = header_len
    first = True
    while pos < len(data) or first:
        size = SEGMENT - header_len if first else SEGMENT
        segments.append(data[pos:pos + size])
        pos += size
        first = False

    plain = bytearray()
    for index, segment in enumerate(segments):
        last = 1 if index == len(segments) - 1 else 0
        nonce = prefix + struct.pack(">I", index) + bytes([last])
        try:
            plain += gcm.decrypt(nonce, segment, None)
        except InvalidTag:
            print("segment %d does not authenticate" % index, file=sys.stderr)
            return 1
    open(sys.argv[4], "wb").write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
