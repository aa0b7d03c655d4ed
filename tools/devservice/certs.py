"""The development CA and server certificates, made once per state folder and kept there.

Two independent sets: the trusted one (ca.pem, handed to Kelm through SSL_CERT_FILE) and an "other" one
whose CA Kelm never learns, used to check that an unknown issuer is refused.
"""
import datetime
import ipaddress
import os
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


# A name that only the test proxy resolves (to 127.0.0.1): clients go direct to loopback addresses, so a
# proxied connection needs a host name of its own.
PROXIED_NAME = "kelm-devservice.test"


def _write_private(path: Path, data: bytes) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _make_ca(common_name: str):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _make_server(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=825))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost"),
                x509.DNSName(PROXIED_NAME)]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def ensure(state_dir: Path, prefix: str, ca_name: str) -> dict:
    """Makes <prefix>ca.pem, <prefix>server.pem and their keys unless they exist; returns their paths."""
    paths = {
        "ca": state_dir / f"{prefix}ca.pem",
        "ca_key": state_dir / f"{prefix}ca-key.pem",
        "cert": state_dir / f"{prefix}server.pem",
        "key": state_dir / f"{prefix}server-key.pem",
    }
    if not all(p.exists() for p in paths.values()):
        ca_key, ca_cert = _make_ca(ca_name)
        key, cert = _make_server(ca_key, ca_cert)
        _write_private(paths["ca_key"], _key_pem(ca_key))
        _write_private(paths["key"], _key_pem(key))
        paths["ca"].write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
        paths["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return paths
