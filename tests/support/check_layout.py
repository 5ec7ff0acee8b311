#!/usr/bin/env python3
"""Checks the arrows of src/: the folders are libraries, and includes run
one way (shared <- krovet, shared <- plivanto), without cycles between
modules; platform conditionals stay in the few files that hold them; and
an implementation that depends on a library or a processor is chosen by
CMake as a file, never by a conditional inside one."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
platform = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif).*\b(_WIN32|__linux__|__APPLE__)\b', re.M)
variant = re.compile(r'^[ \t]*#[ \t]*(?:if|ifdef|ifndef|elif)\b.*?\b(PLIVANTO_HAVE_ISAL|PLIVANTO_LIBDEFLATE|__x86_64__|__i386__|'
                     r'_M_X64|_M_IX86|__aarch64__|_M_ARM64|__ARM_NEON)\b', re.M)
# Which library each folder may reach.
allowed = {"shared": {"shared"}, "krovet": {"shared", "krovet"}, "plivanto": {"shared", "plivanto"}}
most_platform_files = 3

problems = []
edges = {}
platform_files = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    folder = path.relative_to(src).parts[0]
    module = f"{folder}/{path.stem}".removesuffix("_main")
    text = path.read_text()
    for target in include.findall(text):
        target_folder = target.split("/")[0]
        if target_folder not in allowed:
            problems.append(f"{path}: includes {target}, outside the three folders")
        elif target_folder not in allowed.get(folder, set()):
            problems.append(f"{path}: includes {target}: {folder} may not reach {target_folder}")
        target_module = target.rsplit(".", 1)[0]
        if target_module != module:
            edges.setdefault(module, set()).add(target_module)
    if platform.search(text):
        platform_files.append(str(path.relative_to(src)))
    for choice in variant.finditer(text):
        line = text.count("\n", 0, choice.start()) + 1
        problems.append(f"{path}:{line}: chooses an implementation by #if on {choice.group(1)}: "
                        "give each its own file, chosen by CMake")

# A cycle between modules: depth-first search for a back edge.
state = {}
def visit(module, trail):
    state[module] = "open"
    for target in sorted(edges.get(module, ())):
        if state.get(target) == "open":
            problems.append("include cycle: " + " -> ".join(trail[trail.index(target):] + [target]))
        elif target not in state:
            visit(target, trail + [target])
    state[module] = "done"
for module in sorted(edges):
    if module not in state:
        visit(module, [module])

if len(platform_files) > most_platform_files:
    problems.append(f"platform conditionals in {len(platform_files)} files (at most {most_platform_files}): "
                    + ", ".join(platform_files))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
