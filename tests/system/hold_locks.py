#!/usr/bin/python3
"""Holds locks as a local user would, on whatever that user can open for reading.

usage: hold_locks.py KIND READY PATH...
KIND: flock-shared, flock-exclusive or fcntl-read. Each PATH is opened for reading and locked
without waiting; a line "held PATH" or "refused PATH: REASON" goes to standard output for each.
A PATH ending in "/*" names the directory's entries of the run form (a name "PREFIX" + six
letters or digits, PREFIX one of the program's), looked for again and again until the end, so
that the directories a run makes while this lives are tried as they come. READY is created once
the first round is done; the locks are held until SIGTERM.
"""
import fcntl
import os
import re
import signal
import sys
import time

RUN_FORM = re.compile(
    r"^(RPMS|rpmkey|def_config|blinkio26_modules\.lst|fsguard\.lst|agentsetup)\.[A-Za-z0-9]{6}$")


def lock(kind, fd):
    if kind == "flock-shared":
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    elif kind == "flock-exclusive":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    elif kind == "fcntl-read":
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    else:
        raise SystemExit("unknown lock kind " + kind)


def main():
    kind, ready, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    held = []
    tried = set()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    def attempt(path):
        tried.add(path)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError as error:
            print("refused %s: %s" % (path, error.strerror), flush=True)
            return
        try:
            lock(kind, fd)
        except OSError as error:
            os.close(fd)
            print("refused %s: %s" % (path, error.strerror), flush=True)
            return
        held.append(fd)
        print("held " + path, flush=True)

    def sweep():
        for path in paths:
            if not path.endswith("/*"):
                if path not in tried:
                    attempt(path)
                continue
            directory = path[:-2]
            try:
                names = os.listdir(directory)
            except OSError:
                continue
            for name in names:
                entry = os.path.join(directory, name)
                if RUN_FORM.match(name) and entry not in tried:
                    attempt(entry)

    sweep()
    open(ready, "w").close()
    while not stop:
        sweep()
        time.sleep(0.01)


main()
