"""Writes SIZE bytes of random data cut into COUNT section files BASE.001 ...
whose headers name OUTNAME: the layout plivanto reads.
usage: make_sections.py BASE OUTNAME SIZE COUNT [INPUT]
With INPUT, that file's bytes are cut instead of random data."""
import os
import sys

base, outname, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
source = open(sys.argv[5], "rb") if len(sys.argv) > 5 else None
if source:
    size = os.fstat(source.fileno()).st_size
per = -(-size // count) if count else 0
block = 1 << 22
for n in range(1, count + 1):
    fields = f"KROVET;{outname};{n};{count};".encode()
    digits = 1
    while len(str(len(fields) + digits + 2)) != digits:
        digits += 1
    header = fields + str(len(fields) + digits + 2).encode() + b"\r\n"
    name = f"{base}.{n:03d}" if n < 1000 else f"{base}.{n}"
    with open(name, "wb") as out:
        out.write(header)
        left = min(per, size - (n - 1) * per)
        while left > 0:
            chunk = min(block, left)
            out.write(source.read(chunk) if source else os.urandom(chunk))
            left -= chunk
