#!/usr/bin/python3
"""Writes decrypt_vectors.json: scan envelopes sealed to one fixed device key, good and broken.

Sealing here is written from the envelope format alone (ECDH P-256, SHA-256 of the shared X as the
AES-256-GCM key, 12-byte nonce, tag appended), independently of the C++ side that opens them.
Run once; the stored file is the fixture. Re-running gives new random envelopes with the same outcomes.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CURVE = ec.SECP256R1()
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def point(pub, fmt=serialization.PublicFormat.UncompressedPoint) -> bytes:
    return pub.public_bytes(serialization.Encoding.X962, fmt)


# A fixed device key, derived from a label so that the fixture can be remade with the same key.
DEVICE_SCALAR = int.from_bytes(hashlib.sha256(b"kelm decrypt vectors device key").digest(), "big") % ORDER
DEVICE = ec.derive_private_key(DEVICE_SCALAR, CURVE)
OTHER = ec.derive_private_key(
    int.from_bytes(hashlib.sha256(b"kelm decrypt vectors earlier key").digest(), "big") % ORDER, CURVE)

PLAINTEXT = json.dumps({"firstName": "Zoë", "lastName": "O'Brien <Jr>", "idNumber": "X12345678",
                        "birthDate": "1990-02-28", "address": "1 Main St\nSpringfield"},
                       ensure_ascii=False, separators=(",", ":"))


def seal(plaintext: str, recipient=DEVICE.public_key(), nonce_len=12, aad=None):
    eph = ec.generate_private_key(CURVE)
    shared = eph.exchange(ec.ECDH(), recipient)
    key = hashlib.sha256(shared).digest()
    nonce = os.urandom(nonce_len)
    ct = AESGCM(key).encrypt(nonce, plaintext.encode(), aad)
    return point(eph.public_key()), nonce, ct, eph


def envelope(epk: bytes, iv: bytes, ct: bytes):
    return {"epk": b64u(epk), "iv": b64u(iv), "ct": b64u(ct)}


def case(name, env, plaintext=None, error=None):
    c = {"name": name, **env}
    if error is None:
        c["plaintext"] = plaintext
    else:
        c["error"] = error
    return c


def main():
    cases = []
    epk, iv, ct, eph = seal(PLAINTEXT)
    cases.append(case("good", envelope(epk, iv, ct), plaintext=PLAINTEXT))

    e, i, c, _ = seal("")
    cases.append(case("empty plaintext, tag only", envelope(e, i, c), plaintext=""))

    compressed = point(eph.public_key(), serialization.PublicFormat.CompressedPoint)
    cases.append(case("compressed epk", envelope(compressed, iv, ct), error="epk: want 65 bytes, got 33"))
    cases.append(case("epk is the point at infinity", envelope(b"\x00", iv, ct), error="epk: want 65 bytes, got 1"))
    cases.append(case("hybrid epk prefix", envelope(b"\x06" + epk[1:], iv, ct),
                      error="epk: not an uncompressed point"))
    y = int.from_bytes(epk[33:], "big")
    off_curve = epk[:33] + ((y + 1) % 2**256).to_bytes(32, "big")
    cases.append(case("epk off the curve", envelope(off_curve, iv, ct), error="epk: not a point on P-256"))
    cases.append(case("epk all zero coordinates", envelope(b"\x04" + bytes(64), iv, ct),
                      error="epk: not a point on P-256"))

    good = envelope(epk, iv, ct)
    # A 12-byte iv never needs padding; the 65-byte epk and this ct do.
    for member in ("epk", "ct"):
        padded = dict(good)
        padded[member] = base64.urlsafe_b64encode(
            base64.urlsafe_b64decode(good[member] + "==")).decode()
        assert "=" in padded[member], member
        cases.append(case(f"padded {member}", padded, error=f"{member}: not base64url"))

    # Standard alphabet: reseal until the standard encoding of each member shows "+" or "/".
    while True:
        e, i, c, _ = seal(PLAINTEXT)
        std = {k: base64.b64encode(v).rstrip(b"=").decode() for k, v in (("epk", e), ("iv", i), ("ct", c))}
        if all(("+" in s or "/" in s) for s in std.values()):
            break
    for member in ("epk", "iv", "ct"):
        env = envelope(e, i, c)
        env[member] = std[member]
        cases.append(case(f"standard alphabet {member}", env, error=f"{member}: not base64url"))

    e, i, c, _ = seal(PLAINTEXT, nonce_len=16)
    cases.append(case("16-byte iv", envelope(e, i, c), error="iv: want 12 bytes, got 16"))
    cases.append(case("8-byte iv", envelope(epk, iv[:8], ct), error="iv: want 12 bytes, got 8"))
    cases.append(case("short ct", envelope(epk, iv, ct[:15]), error="ct: want at least 16 bytes, got 15"))
    cases.append(case("empty ct", envelope(epk, iv, b""), error="ct: want at least 16 bytes, got 0"))

    flipped = bytearray(ct)
    flipped[3] ^= 0x01
    cases.append(case("bit flipped in ciphertext", envelope(epk, iv, bytes(flipped)),
                      error="message authentication failed"))
    flipped = bytearray(ct)
    flipped[-1] ^= 0x80
    cases.append(case("bit flipped in tag", envelope(epk, iv, bytes(flipped)),
                      error="message authentication failed"))
    other_iv = bytearray(iv)
    other_iv[0] ^= 0x01
    cases.append(case("other nonce", envelope(epk, bytes(other_iv), ct), error="message authentication failed"))

    e, i, c, _ = seal(PLAINTEXT, aad=b"scan")
    cases.append(case("sealed with additional data", envelope(e, i, c), error="message authentication failed"))
    e, i, c, _ = seal(PLAINTEXT, recipient=OTHER.public_key())
    cases.append(case("sealed to an earlier key", envelope(e, i, c), error="message authentication failed"))

    out = {
        "devicePrivateKey": b64u(DEVICE_SCALAR.to_bytes(32, "big")),
        "devicePublicKey": b64u(point(DEVICE.public_key())),
        "cases": cases,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decrypt_vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"wrote {len(cases)} envelopes to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
