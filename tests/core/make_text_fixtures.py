"""Writes the reference files of the text-conversion tests into the directory given.

all_scalars.utf8     every Unicode scalar value from U+0001 up (surrogates excluded), UTF-8
all_scalars.utf16le  the same converted by iconv
oem_bytes.cp850      the bytes 0x20 to 0xFF
oem_bytes.utf16le    those bytes decoded from CP850 by iconv
"""

import os
import subprocess
import sys


def iconv(source, target, from_code):
    with open(source, "rb") as src, open(target, "wb") as dst:
        subprocess.run(["iconv", "-f", from_code, "-t", "UTF-16LE"], stdin=src, stdout=dst,
                       check=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    scalars = "".join(chr(c) for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF)
    with open(os.path.join(out, "all_scalars.utf8"), "wb") as f:
        f.write(scalars.encode("utf-8"))
    iconv(os.path.join(out, "all_scalars.utf8"), os.path.join(out, "all_scalars.utf16le"),
          "UTF-8")
    with open(os.path.join(out, "oem_bytes.cp850"), "wb") as f:
        f.write(bytes(range(0x20, 0x100)))
    iconv(os.path.join(out, "oem_bytes.cp850"), os.path.join(out, "oem_bytes.utf16le"), "CP850")


if __name__ == "__main__":
    main()
