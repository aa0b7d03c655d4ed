"""A stored identity whose device key cannot be used counts as no identity at all: a new key, a new
registration that replaces the file, and the first-run page."""
import base64
import json

import pytest

from _kelm import PAGE, wait_status, wait_until

ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551  # P-256 group order


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


BAD_KEYS = [
    ("not base64url", "this is not a key!"),
    ("padded", b64url(b"\x01" * 32) + "="),
    ("31 bytes", b64url(b"\x01" * 31)),
    ("33 bytes", b64url(b"\x01" * 33)),
    ("zero", b64url(bytes(32))),
    ("the group order", b64url(ORDER.to_bytes(32, "big"))),
]


@pytest.mark.parametrize("what,priv_key", BAD_KEYS, ids=[k[0] for k in BAD_KEYS])
def test_unusable_stored_key_starts_over(start_kelm, devservice, kelm_env, what, priv_key):
    kelm_env.config_dir.mkdir(parents=True, exist_ok=True)
    kelm_env.config_path.write_text(json.dumps({"token": "stored-token", "kelmId": "old", "privKey": priv_key,
                                                "pubKey": ""}))
    kelm = start_kelm()
    state = wait_status("unclaimed", 15)
    listener = devservice.control.listener()
    assert state["pairCode"] == listener["pairCode"]
    config = kelm_env.config()
    assert config["token"] == listener["token"] != "stored-token"
    assert config["privKey"] != priv_key and len(config["privKey"]) == 43
    # Nothing asked the service about the stored token (it would be an unknown listener there): the file
    # was discarded before any request.
    assert all(m["listener"] == listener["id"] for m in devservice.control.mines())
    wait_until(kelm_env.browser_opens, 5, what="the first-run page")
    assert kelm_env.browser_opens() == [PAGE]
    assert kelm.proc.poll() is None
