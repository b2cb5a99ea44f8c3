#!/usr/bin/env python3
"""Checks the module layering of src/ before anything is compiled.

Each folder of src/ is a module; CMakeLists.txt declares which modules it
depends on (corvel_module(<name> DEPENDS ...)). A source or header may
include the headers of its own module and of the modules it reaches through
those declarations, always as "<module>/<file>.h", never with "../". The
build's include roots refuse most wrong includes already; this check also
covers headers no source happens to include and prints every offence at
once.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
cmake = (root / "CMakeLists.txt").read_text()

declared = {}
for m in re.finditer(r"corvel_module\((\w+)([^)]*)\)", cmake):
    name, args = m.group(1), m.group(2)
    deps = []
    dep_part = re.search(r"DEPENDS((?:\s+corvel_\w+)+)", args)
    if dep_part:
        deps = [d.removeprefix("corvel_") for d in dep_part.group(1).split()]
    declared[name] = deps


def reachable(module, seen=None):
    seen = set() if seen is None else seen
    if module in seen:
        return seen
    seen.add(module)
    for dep in declared.get(module, []):
        reachable(dep, seen)
    return seen


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
problems = []
checked = 0
for folder in sorted((root / "src").iterdir()):
    if not folder.is_dir():
        continue
    module = folder.name
    if module not in declared:
        problems.append(f"src/{module}: folder is not a module declared in CMakeLists.txt")
        continue
    allowed = reachable(module)
    for path in sorted(folder.iterdir()):
        if path.suffix not in (".h", ".cpp"):
            continue
        checked += 1
        rel = path.relative_to(root)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            if ".." in pathlib.PurePosixPath(target).parts:
                problems.append(f'{rel}:{number}: "{target}" climbs out with ".."')
                continue
            parts = target.split("/")
            if len(parts) != 2:
                problems.append(f'{rel}:{number}: "{target}" is not "<module>/<file>"')
                continue
            if parts[0] not in allowed:
                problems.append(f'{rel}:{number}: "{target}": {module} does not depend on {parts[0]}')
            elif not (root / "src" / target).is_file():
                problems.append(f'{rel}:{number}: "{target}" does not exist')

if problems:
    print("check-includes: layering broken:", file=sys.stderr)
    for p in problems:
        print("  " + p, file=sys.stderr)
    sys.exit(1)
print(f"check-includes: {checked} files of {len(declared)} modules keep to their layers")
