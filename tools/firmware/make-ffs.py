#!/usr/bin/env python3
"""Packages a driver image as a PI firmware file of type MM (0x0A): an MM
dependency section, the PE32 section and a user-interface section with the
driver's name. Output is a pure function of the inputs."""
import struct
import sys
import uuid

FV_FILETYPE_MM = 0x0A
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_MM_DEPEX = 0x1C
ATTRIB_CHECKSUM = 0x40
STATE_VALID = 0x07  # header construction, header valid, data valid
DEPEX_TRUE, DEPEX_END = 0x06, 0x08


def section(kind, body):
    size = 4 + len(body)
    if size >= 0xFFFFFF:
        sys.exit("make-ffs: section too large")
    return struct.pack("<I", size | (kind << 24)) + body


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: make-ffs.py IMAGE.efi FILE-GUID NAME OUT.ffs")
    image_path, guid_text, name, out_path = sys.argv[1:]
    with open(image_path, "rb") as f:
        image = f.read()
    if image[:2] != b"MZ":
        sys.exit(f"make-ffs: {image_path} is not a PE image")
    # The driver needs nothing beyond what the SMM core provides before any
    # driver runs; it locates optional protocols itself.
    body = pad4(section(SECTION_MM_DEPEX, bytes([DEPEX_TRUE, DEPEX_END])))
    body += pad4(section(SECTION_PE32, image))
    body += section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))
    size = 24 + len(body)
    if size > 0xFFFFFF:
        sys.exit("make-ffs: image too large for a firmware file")
    data_sum = (-sum(body)) & 0xFF
    header = bytearray(uuid.UUID(guid_text).bytes_le + struct.pack("<BBBB", 0, 0, FV_FILETYPE_MM, ATTRIB_CHECKSUM))
    header += struct.pack("<I", size)[:3] + b"\0"
    header[16] = (-sum(header)) & 0xFF  # state and data checksum count as zero
    header[17] = data_sum
    header[23] = (~STATE_VALID) & 0xFF  # erase polarity 1
    with open(out_path, "wb") as f:
        f.write(bytes(header) + body)


if __name__ == "__main__":
    main()
