#!/usr/bin/env python3
"""What readline itself makes of the completion, in an interactive bash on a
terminal: the line after Tab, and the candidates listed after a second Tab
(a directory with one '/', never two). Usage:
completion_readline_test.py COMPLETION_FILE [BASH]"""
import fcntl
import os
import pty
import re
import select
import struct
import sys
import tempfile
import termios
import time

completion = os.path.realpath(sys.argv[1])
bash = sys.argv[2] if len(sys.argv) > 2 else "/bin/bash"
scratch = tempfile.TemporaryDirectory()
for name in [f"POEM.00{n}" for n in range(1, 10)] + ["POEM.R01", "POEM.TXT", "parts/A.001", "my dir/B.001"]:
    path = os.path.join(scratch.name, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()

pid, fd = pty.fork()
if pid == 0:
    os.chdir(scratch.name)
    env = {"PATH": os.environ["PATH"], "TERM": "dumb", "INPUTRC": "/dev/null", "HOME": scratch.name,
           "PS1": "$ ", "LC_ALL": "C"}
    os.execve(bash, ["bash", "--norc", "--noprofile", "-i"], env)
# Wide enough that a listing is one row.
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 400, 0, 0))


def read_until(marker):
    out = b""
    end = time.monotonic() + 20
    while marker not in out:
        if time.monotonic() > end:
            sys.exit(f"readline: no {marker!r} from the shell; it wrote {out!r}")
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            out += os.read(fd, 4096)
    return out.decode()


# Ctrl-T shows the line as it stands between < and >.
os.write(fd, f"source '{completion}'; bind 'set bell-style none';"
             " bind -x '\"\\C-t\": printf \"\\n<%s>\\n\" \"$READLINE_LINE\"'; echo READY\n".encode())
read_until(b"READY\r\n")

failures = 0


def expect(typed, line, listed=None):
    """Types `typed` (Tab as \\t), then checks the line readline leaves and,
    with `listed`, the candidates a Tab that adds nothing lists."""
    global failures
    os.write(fd, typed.encode() + b"\x14")
    out = read_until(b">\r\n")
    shown_line = out[out.rindex("\n<") + 2:out.rindex(">\r\n")]
    problems = []
    if shown_line != line:
        problems.append(f"the line is {shown_line!r}, not {line!r}")
    if listed is not None:
        # Between the typed text and the line shown again: columns two or
        # more blanks apart.
        listing = out[:out.rindex("\n<")].replace("\x07", "").split("\r\n")[1:]
        shown = sorted(c for row in listing if not row.startswith("$ ") for c in re.split(r"\s{2,}", row.strip()) if c)
        if shown != sorted(listed):
            problems.append(f"listed {shown}, not {sorted(listed)}")
    if problems:
        failures += 1
        print(f"FAIL: {typed!r}: " + "; ".join(problems))
    os.write(fd, b"\x15")  # the line cleared for the next case


sections = [f"POEM.00{n}" for n in range(1, 10)]
expect("plivanto par\t", "plivanto parts/")
expect("plivanto my\t", "plivanto my\\ dir/")
expect("plivanto \t\t", "plivanto ", sections + ["POEM.R01", "my dir/", "parts/"])
expect("plivanto POEM.0\t", "plivanto POEM.00")
# A Tab that adds to the word, then two more to list what follows it.
expect("plivanto POEM.0\t\t\t", "plivanto POEM.00", sections)
expect("plivanto PO\t\t\t", "plivanto POEM.", sections + ["POEM.R01"])
expect("plivanto POEM.001\t", "plivanto POEM.001 ")
expect("plivanto --raw POEM.T\t", "plivanto --raw POEM.TXT ")
expect("krovet --name X \t\t", "krovet --name X ", ["-"] + sections + ["POEM.R01", "POEM.TXT", "my dir/", "parts/"])
expect("krovet --name X m\t", "krovet --name X my\\ dir/")
expect("krovet --name X -\t", "krovet --name X -")
expect("krovet --no\t", "krovet --no-align ")

os.write(fd, b"exit\n")
os.waitpid(pid, 0)
if failures:
    sys.exit(f"readline: {failures} cases failed")
print("readline: every case as expected")
