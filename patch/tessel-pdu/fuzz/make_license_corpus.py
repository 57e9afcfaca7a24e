#!/usr/bin/env python3
"""Writes the seed corpus of the licensing fuzz entry point: a valid-client message and a
licence request with a proprietary certificate, a platform challenge and a new licence."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "license_pdu")


def pdu(msg_type, body):
    return struct.pack("<HHBBH", 0x0080, 0, msg_type, 3, len(body) + 4) + body


def blob(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def utf16z(s):
    return (s + "\0").encode("utf-16-le")


def license_request():
    modulus = bytes(range(1, 65)) + bytes(8)
    key = struct.pack("<IIIII", 0x31415352, 72, 512, 63, 65537) + modulus
    cert = struct.pack("<III", 1, 1, 1) + blob(6, key) + blob(8, bytes(72))
    company, product = utf16z("Contoso"), utf16z("A02")
    body = bytes(range(32)) + struct.pack("<I", 0x000A0002)
    body += struct.pack("<I", len(company)) + company + struct.pack("<I", len(product)) + product
    body += blob(0x0D, struct.pack("<I", 1)) + blob(3, cert)
    body += struct.pack("<I", 1) + blob(0x0E, b"contoso.example\0")
    return pdu(0x01, body)


def main():
    os.makedirs(HERE, exist_ok=True)
    seeds = {
        "valid_client.bin": pdu(0xFF, struct.pack("<II", 7, 2) + blob(4, b"")),
        "license_request.bin": license_request(),
        "platform_challenge.bin": pdu(0x02, struct.pack("<I", 0) + blob(0xFFFF, bytes(10)) + bytes(16)),
        "new_license.bin": pdu(0x03, blob(9, bytes(40)) + bytes(16)),
    }
    for name, data in seeds.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
