#!/usr/bin/env python3
"""--check-tsv and --check-json as scripts read them, through Python's own
csv and json modules: on sets in folders and under names that hold tabs,
line ends, backslashes, controls, UTF-8 and bytes that are no UTF-8, every
field comes back as the bytes it names, both reports say the same, and the
last row counts the rows and tells whole, repairable or lost as the exit
status does (0, 2, 1).

Usage: check_reports_test.py PLIVANTO KROVET"""
import csv
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

plivanto, krovet = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
problems = []

VERDICTS = {"ok", "damaged", "unverified", "missing", "foreign"}
COUNTS = ["sections", "ok", "damaged", "missing", "foreign", "unverified", "recovery", "recovery_ok"]
STATUS = {"whole": 0, "repairable": 2, "lost": 1}


def expect(condition, title, what):
    if not condition:
        problems.append(f"{title}: {what}")


def unescaped(field):
    """A field's bytes, its escapes undone as the manual gives them."""
    simple = {b"t": b"\t", b"n": b"\n", b"r": b"\r", b"\\": b"\\"}
    return re.sub(rb"\\(x[0-9a-f]{2}|[tnr\\])",
                  lambda m: bytes([int(m.group(1)[1:], 16)]) if m.group(1)[:1] == b"x" else simple[m.group(1)],
                  field.encode("utf-8"))


def json_name(member, key, title):
    """A name's bytes from a JSON member: its string, or where that is not
    the name (bytes that are no UTF-8) the bytes under KEY_hex."""
    if member[key] is None:
        return None
    if key + "_hex" in member:
        expect("\ufffd" in member[key], title, f"{key} {member[key]!r} shows no replacement")
        return bytes.fromhex(member[key + "_hex"])
    return member[key].encode("utf-8")


def run(args, cwd):
    result = subprocess.run([plivanto, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    return result.returncode, result.stdout


def payload_of(path):
    """The payload's length: the file past its header's field 5."""
    with open(path, "rb") as section:
        header = section.readline()
    return os.path.getsize(path) - int(header.split(b";")[4])


def read_tsv(title, out):
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as error:
        expect(False, title, f"--check-tsv is not UTF-8: {error}")
        return []
    rows = list(csv.reader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE))
    expect(rows and rows[0] == ["section", "file", "payload_bytes", "verdict", "detail"], title, f"header {rows[:1]}")
    for row in rows:
        expect(len(row) == 5, title, f"a row of {len(row)} fields: {row}")
    return [row for row in rows[1:] if len(row) == 5]


def check(title, cwd, first, want, files, args=(), uudecode=False):
    """Checks the set whose first section is FIRST (bytes, from CWD): WANT
    the summary's verdict and counts (and cause), FILES the bytes each
    section's row names, by its label (None: missing)."""
    options = ["-u"] if uudecode else []
    tsv_status, tsv_out = run(["--check-tsv", *options, first, *args], cwd)
    json_status, json_out = run(["--check-json", *options, first, *args], cwd)
    people_status, _ = run(["--check", *options, first, *args], cwd)
    status = STATUS[want["verdict"]]
    expect(tsv_status == status and json_status == status and people_status == status, title,
           f"statuses {tsv_status} {json_status} {people_status}, not {status}")

    rows = read_tsv(title, tsv_out)
    if not rows:
        return
    summary = rows[-1]
    expect(summary[:3] == ["summary", "", ""], title, f"last row {summary}")
    kinds = {"summary": {"whole", "repairable", "lost"}, "text": {"ok", "damaged"}}
    for row in rows:
        expect(row[3] in kinds.get(row[0], VERDICTS), title, f"verdict {row[3]!r} in {row}")
    facts = dict(word.split("=", 1) for word in summary[4].split(" "))
    expect(list(facts)[:len(COUNTS)] == COUNTS, title, f"keys {list(facts)}")
    expect(summary[3] == want["verdict"], title, f"set verdict {summary[3]}")
    for key, value in want.items():
        if key in COUNTS or key == "cause":
            expect(facts.get(key) == str(value), title, f"{key}={facts.get(key)}, not {value}")

    # The counts are the rows': a folded run by its length.
    data = [row for row in rows if re.fullmatch(r"\d+(-\d+)?", row[0])]
    recovery = [row for row in rows if re.fullmatch(r"R\d\d", row[0])]
    tally = {verdict: 0 for verdict in VERDICTS}
    for row in data:
        low, _, high = row[0].partition("-")
        tally[row[3]] += int(high or low) - int(low) + 1
    for verdict in VERDICTS:
        expect(facts[verdict] == str(tally[verdict]), title, f"{verdict}={facts[verdict]}, rows say {tally[verdict]}")
    expect(sum(tally.values()) == int(facts["sections"]), title, "rows do not add up to the sections")
    expect(facts["recovery"] == str(len(recovery)), title, "recovery rows")
    expect(facts["recovery_ok"] == str(sum(row[3] == "ok" for row in recovery)), title, "recovery rows ok")

    for row in data + recovery:
        name = unescaped(row[1]) if row[1] else None
        expect(name == files.get(row[0]), title, f"row {row[0]} names {name!r}, not {files.get(row[0])!r}")
        if name is not None and name == files.get(row[0]) and not row[0].startswith("R"):
            expect(row[2] == str(payload_of(os.path.join(cwd, name))), title, f"payload of {row}")

    # The JSON document: the same rows, text and summary.
    try:
        document = json.loads(json_out)
    except ValueError as error:
        expect(False, title, f"--check-json is no JSON: {error}")
        return
    expect(json_name(document, "first_section", title) == first, title, "first_section")
    expect(json_name(document, "output", title) == want.get("output", json_name(document, "output", title)), title,
           f"output {document['output']!r}")
    expect(len(document["rows"]) == len(data) + len(recovery), title, "JSON rows")
    for member, row in zip(document["rows"], data + recovery):
        low, _, high = row[0].lstrip("R").partition("-")
        expect(member["section"] == row[0] and member["from"] == int(low) and member["to"] == int(high or low), title,
               f"{member} against {row}")
        expect(member["kind"] == ("recovery" if row[0].startswith("R") else "data"), title, f"kind {member}")
        expect(json_name(member, "file", title) == (unescaped(row[1]) if row[1] else None), title, f"file {member}")
        expect(member["payload_bytes"] == (int(row[2]) if row[2] else None), title, f"payload {member}")
        expect(member["verdict"] == row[3] and member["detail"].encode("utf-8") == unescaped(row[4]), title,
               f"verdict {member}")
    text = [row for row in rows if row[0] == "text"]
    expect(document["text"] == ({"verdict": text[0][3], "detail": unescaped(text[0][4]).decode()} if text else None),
           title, f"text {document['text']}")
    got = document["summary"]
    expect(got["verdict"] == summary[3], title, f"JSON verdict {got['verdict']}")
    for key in COUNTS:
        expect(str(got[key]) == facts[key], title, f"JSON {key}")
    expect(got["crc32"] == facts.get("crc32") and got["cause"] == facts.get("cause"), title, f"JSON summary {got}")
    expect(isinstance(got["message"], str) and got["message"], title, "JSON message")


def cut(folder, data, *options):
    """Cuts DATA as T.BIN in FOLDER (made here) with recovery sections."""
    os.makedirs(folder)
    with open(os.path.join(folder, b"T.BIN"), "wb") as original:
        original.write(data)
    subprocess.run([krovet, *options, "-r", "1", "T.BIN", "1000"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    os.remove(os.path.join(folder, b"T.BIN"))


def section(name, number, last, payload):
    """A section as other splitters write it, without check values."""
    fields = b"KROVET;%s;%d;%d;" % (name, number, last)
    digits = 1
    while len(str(len(fields) + digits + 2)) != digits:
        digits += 1
    return fields + str(len(fields) + digits + 2).encode() + b"\r\n" + payload


# Folder names that would break a row or a document written as they are.
FOLDERS = [b"tab\there", b"line\nend", b"cr\rhere", b"back\\slash\\t", b"lit\\x41", "p\u00e4ckchen \u03a9".encode(),
           b"caf\xe9", b"\x90T", b"esc\x1b[31m", b"nel\xc2\x85", b'quote"d']

root = tempfile.mkdtemp(prefix="check-reports-").encode()
try:
    data = random.Random(28).randbytes(3000)
    for folder in FOLDERS:
        where = os.path.join(root, folder)
        cut(where, data)
        files = {str(n): os.path.join(folder, b"T.%03d" % n) for n in range(1, 5)}
        files["R01"] = os.path.join(folder, b"T.R01")
        first = files["1"]
        counts = {"sections": 4, "damaged": 0, "foreign": 0, "unverified": 0, "recovery": 1, "recovery_ok": 1}
        title = repr(folder)
        check(title + " whole", root, first, {"verdict": "whole", "ok": 4, "missing": 0, **counts}, files)
        os.remove(os.path.join(root, files.pop("2")))
        check(title + " repairable", root, first, {"verdict": "repairable", "ok": 3, "missing": 1, **counts}, files)
        os.remove(os.path.join(root, files.pop("3")))
        check(title + " lost", root, first, {"verdict": "lost", "ok": 2, "missing": 2, "cause": "sections", **counts}, files)

    # Found by its header under a name of its own, in a folder given by --search.
    where = os.path.join(root, b"found")
    cut(where, data)
    os.makedirs(os.path.join(where, b"dl\t\\n"))
    found = os.path.join(b"dl\t\\n", b"T (1)\n\xff.bin")
    os.rename(os.path.join(where, b"T.002"), os.path.join(where, found))
    files = {"1": b"T.001", "2": found, "3": b"T.003", "4": b"T.004", "R01": b"T.R01"}
    check("found by --search", where, b"T.001", {"verdict": "whole", "ok": 4}, files, args=[b"--search", b"dl\t\\n"])
    with open(os.path.join(where, b"T.003"), "r+b") as damaged:
        damaged.seek(-1, os.SEEK_END)
        damaged.write(b"?")
    check("found, one damaged", where, b"T.001", {"verdict": "repairable", "ok": 3, "damaged": 1}, files,
          args=[b"--search", b"dl\t\\n"])

    # With -u: the text row, its verdict and what is wrong.
    where = os.path.join(root, b"uu\tencoded")
    cut(where, data, "-u")
    files = {str(n): b"T.%03d" % n for n in range(1, 7)}
    files["R01"] = b"T.R01"
    check("-u whole", where, b"T.001", {"verdict": "whole", "ok": 6}, files, uudecode=True)

    # Without check values: unverified rows, a folded run of missing ones,
    # header names that are no UTF-8 or that the rebuild refuses, and text
    # that would not decode.
    plain = [(b"OUT", 300, [1, 300], {"verdict": "lost", "unverified": 2, "missing": 298, "cause": "sections"}, False),
             (b"caf\xe9.txt", 2, [1, 2], {"verdict": "whole", "unverified": 2, "output": b"caf\xe9.txt"}, False),
             (b"out\x1bname", 2, [1, 2], {"verdict": "lost", "unverified": 2, "cause": "name", "output": b"out\x1bname"},
              False),
             (b"P.UUE", 2, [1, 2], {"verdict": "lost", "unverified": 2, "cause": "text"}, True)]
    for index, (name, last, present, want, uudecode) in enumerate(plain):
        where = os.path.join(root, b"plain\\%d" % index)
        os.makedirs(where)
        files = {}
        for number in present:
            files[str(number)] = b"P.%03d" % number
            with open(os.path.join(where, files[str(number)]), "wb") as piece:
                piece.write(section(name, number, last, b"abc"))
        check(f"plain {name!r}", where, b"P.001", {"sections": last, "ok": 0, "recovery": 0, **want}, files,
              uudecode=uudecode)
finally:
    shutil.rmtree(root)

for problem in problems:
    print(problem)
print(f"{len(problems)} problems")
sys.exit(1 if problems else 0)
