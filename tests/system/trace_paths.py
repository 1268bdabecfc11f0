#!/usr/bin/python3
"""Prints the paths that a traced run made and locked, from the output of
`strace -f -y -e trace=open,openat,creat,mkdir,mkdirat,rename...,fcntl,flock`:

    made PATH     a file opened with O_CREAT, a directory made, the target of a rename or link
    locked PATH   a file locked with fcntl (F_SETLK, F_SETLKW, F_OFD_SETLK...) or flock

Only successful calls count. Relative paths, which the trace cannot resolve, are skipped.
"""

import re
import sys

# pid, call, arguments, result (strace -f prefixes each line with the pid).
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<(.*)>)?")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"^-?\d+<([^>]*)>")
MAKING = {"mkdir", "mkdirat", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
          "symlinkat"}
OPENING = {"open", "openat", "creat"}


def unescape(text):
    return bytes(text, "utf-8").decode("unicode_escape", errors="replace")


def main():
    seen = set()
    with open(sys.argv[1], errors="replace") as trace:
        for line in trace:
            match = CALL.match(line)
            if not match or int(match.group(3)) < 0:
                continue
            call, arguments, result_path = match.group(1), match.group(2), match.group(4)
            entry = None
            if call in OPENING and (call == "creat" or "O_CREAT" in arguments):
                if result_path:
                    entry = ("made", result_path)
            elif call in MAKING:
                paths = QUOTED.findall(arguments)
                if paths:
                    entry = ("made", unescape(paths[-1]))
            elif call == "flock" or (call == "fcntl" and "SETLK" in arguments and
                                     "F_UNLCK" not in arguments):
                fd = FD_PATH.match(arguments)
                if fd:
                    entry = ("locked", fd.group(1))
            if entry and len(entry[1]) > 1:
                entry = (entry[0], entry[1].rstrip("/"))
            if entry and entry[1].startswith("/") and entry not in seen:
                seen.add(entry)
                print(*entry)


if __name__ == "__main__":
    main()
