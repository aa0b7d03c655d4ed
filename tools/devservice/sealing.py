"""Sealing of scans as the phone does it: an ephemeral P-256 key, ECDH with the listener's public key,
SHA-256 of the shared X coordinate as the AES-256-GCM key, a random 12-byte nonce, no additional data.

Written on its own, from the envelope description, so that it checks the listener's decryption rather
than mirroring it.
"""
import base64
import hashlib
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def parse_public_key(text: str) -> ec.EllipticCurvePublicKey:
    """The listener's registered key: 87 characters, the 65-byte uncompressed point."""
    raw = b64url_decode(text)
    if len(raw) != 65 or raw[0] != 4:
        raise ValueError("public key is not an uncompressed P-256 point")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)


def public_key_text(key) -> str:
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    return b64url(key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint))


def seal(listener_pubkey: str, plaintext: bytes, *, tamper_tag: bool = False) -> dict:
    """Returns the envelope members epk, iv and ct. With tamper_tag one bit of the tag is flipped."""
    peer = parse_public_key(listener_pubkey)
    ephemeral = ec.generate_private_key(ec.SECP256R1())
    shared_x = ephemeral.exchange(ec.ECDH(), peer)  # the 32-byte X coordinate
    key = hashlib.sha256(shared_x).digest()
    nonce = os.urandom(12)
    ct = bytearray(AESGCM(key).encrypt(nonce, plaintext, None))  # ciphertext || 16-byte tag
    if tamper_tag:
        ct[-1] ^= 0x01
    return {"epk": public_key_text(ephemeral), "iv": b64url(nonce), "ct": b64url(bytes(ct))}
