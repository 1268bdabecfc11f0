#!/usr/bin/python3
"""Load options in the UEFI EFI_LOAD_OPTION layout, built with struct from the UEFI tables
(attributes, file-path-list length, NUL-terminated UTF-16LE description, device-path list,
optional data), apart from the code under test. Prints the bytes in hexadecimal.

  load_option.py <description> <node>... [--data <hex>] [--attributes <n>]

Nodes, in the text form efibootmgr shows:
  HD(<number>,GPT,<partition guid>,<start>,<size>)   media hard drive, GUID signature
  HD(<number>,MBR,<disk signature>,<start>,<size>)   media hard drive, MBR signature
  File(<path>)                                       media file path
  End                                                end of the whole device path
"""
import re
import struct
import sys
import uuid


def hard_drive(number, kind, signature, start, size):
    if kind == "GPT":
        sig, fmt, sig_type = uuid.UUID(signature).bytes_le, 2, 2
    else:
        sig, fmt, sig_type = struct.pack("<I", int(signature, 0)) + bytes(12), 1, 1
    return struct.pack("<BBHIQQ16sBB", 0x04, 0x01, 42, int(number, 0), int(start, 0),
                       int(size, 0), sig, fmt, sig_type)


def file_path(path):
    name = (path + "\0").encode("utf-16-le")
    return struct.pack("<BBH", 0x04, 0x04, 4 + len(name)) + name


def node(text):
    if text == "End":
        return struct.pack("<BBH", 0x7F, 0xFF, 4)
    m = re.fullmatch(r"HD\((\w+),(GPT|MBR),([\w-]+),(\w+),(\w+)\)", text)
    if m:
        return hard_drive(*m.groups())
    m = re.fullmatch(r"File\((.*)\)", text)
    if m:
        return file_path(m.group(1))
    raise SystemExit("unknown node " + text)


def main(args):
    description, rest = args[0], args[1:]
    data, attributes, nodes = b"", 1, []
    while rest:
        item = rest.pop(0)
        if item == "--data":
            data = bytes.fromhex(rest.pop(0))
        elif item == "--attributes":
            attributes = int(rest.pop(0), 0)
        else:
            nodes.append(node(item))
    path_list = b"".join(nodes)
    option = struct.pack("<IH", attributes, len(path_list)) + \
        (description + "\0").encode("utf-16-le") + path_list + data
    print(option.hex())


if __name__ == "__main__":
    main(sys.argv[1:])
