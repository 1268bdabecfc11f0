#!/usr/bin/python3
"""The kernel's sysfs EFI variable record (struct efi_variable: name, vendor GUID, data size,
data, status, attributes; packed, little-endian, longs of 4 or 8 bytes), built and read with
struct from the UEFI and kernel layouts, apart from the code under test.

  sysfs_record.py encode <32|64> <name> <guid> <attributes> <data hex> [<data size>] > record
  sysfs_record.py decode <32|64> < record      (prints the fields as JSON)
"""
import json
import struct
import sys
import uuid


def layout(bits):
    long = "Q" if bits == "64" else "I"
    return "<1024s16s" + long + "1024s" + long + "I"


def encode(bits, name, guid, attributes, data_hex, data_size=None):
    data = bytes.fromhex(data_hex)
    size = len(data) if data_size is None else int(data_size)
    record = struct.pack(layout(bits), (name + "\0").encode("utf-16-le"),
                         uuid.UUID(guid).bytes_le, size, data, 0, int(attributes, 0))
    sys.stdout.buffer.write(record)


def decode(bits):
    raw = sys.stdin.buffer.read()
    name, guid, size, data, status, attributes = struct.unpack(layout(bits), raw)
    units = [name[i:i + 2] for i in range(0, len(name), 2)]
    end = units.index(b"\0\0") if b"\0\0" in units else len(units)
    print(json.dumps({
        "length": len(raw),
        "name": b"".join(units[:end]).decode("utf-16-le"),
        "guid": str(uuid.UUID(bytes_le=guid)),
        "data_size": size,
        "data": data[:size].hex(),
        "padding_zero": not any(data[size:]),
        "status": status,
        "attributes": attributes,
    }, sort_keys=True))


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        encode(*sys.argv[2:])
    else:
        decode(sys.argv[2])
