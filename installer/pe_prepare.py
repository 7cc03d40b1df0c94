#!/usr/bin/env python3
"""Prepares PE files for an Authenticode signature that can be taken off again byte for byte.

Signing pads a PE file to a multiple of eight bytes and writes the image checksum into its optional
header; removing the signature keeps the padding and the recomputed checksum. A file that already
has both is therefore given back unchanged. This step does the same to the unsigned file, so that
the unsigned release is what removing the signature of a signed one gives.

Usage: pe_prepare.py FILE...   (each changed in place; a file that is no PE is an error)
"""
import struct
import sys


def checksum(data: bytes) -> int:
    """The image checksum of the PE file's bytes (its checksum field zero)."""
    total = 0
    for (word,) in struct.iter_unpack("<H", data + b"\0" * (len(data) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def prepare(path: str) -> None:
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ":
        raise SystemExit(f"pe_prepare: {path} is not a PE file")
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise SystemExit(f"pe_prepare: {path} has no PE header")
    field = header + 24 + 64  # the optional header's CheckSum, in both PE32 and PE32+
    data += b"\0" * (-len(data) % 8)
    struct.pack_into("<I", data, field, 0)
    struct.pack_into("<I", data, field, checksum(bytes(data)))
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: pe_prepare.py FILE...")
    for name in sys.argv[1:]:
        prepare(name)
