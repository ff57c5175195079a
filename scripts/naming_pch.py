#!/usr/bin/env python3
"""Writes the naming pass's compile database: the build's own, where a unit
whose compile reads one of the build's precompiled headers of outside code
(the standard library, fmt, Boost, GoogleTest; cmake/pch.cmake) reads a
clang build of that header first.

  naming_pch.py ROOT BUILD TIDY OUT   writes OUT/compile_commands.json

GCC's precompiled headers are no use to clang-tidy, which parsed those
headers again for every unit: about a third of the pass. The names the
rule judges are the project's own, which no such header holds: a header
that includes one of the project's (server/api's own adds its frame) is
left as it is. The clang build takes the compile flags of the first unit
that reads the header and only the macros every such unit defines, so a
unit never sees a macro its own compile lacks. A unit whose check fails
with the clang build is checked again without it (scripts/naming), so the
pass never checks less than the build's own commands say.
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def outside_only(header, root):
    """True when every header the precompiled one includes is outside code."""
    with open(header, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line.startswith("#include"):
                continue
            name = line[len("#include"):].strip()
            if not (name.startswith("<") and name.endswith(">")):
                return False
            first = name[1:-1].split("/")[0]
            if os.path.exists(os.path.join(root, "server", first)) or \
                    os.path.exists(os.path.join(root, "bench", first)):
                return False
    return True


def header_of(args):
    for i, a in enumerate(args[:-1]):
        if a == "-include" and args[i + 1].endswith("cmake_pch.hxx"):
            return i
    return None


# Flags of a unit's compile that say nothing of the header's parse, each
# with how many arguments follow it.
SKIPPED = {"-o": 1, "-c": 1, "-x": 1, "-MF": 1, "-MT": 1, "-MQ": 1, "-MD": 0, "-MMD": 0}
# Flags whose value is the next argument, kept with it.
PAIRED = {"-isystem", "-I", "-iquote", "-idirafter", "-imacros"}


def pch_flags(args, common_macros):
    out = []
    i = 1
    while i < len(args):
        a = args[i]
        if a in SKIPPED:
            i += 1 + SKIPPED[a]
            continue
        if a == "-include":
            i += 2
            continue
        if a in PAIRED:
            out += args[i:i + 2]
            i += 2
            continue
        if a.startswith("-D"):
            if a in common_macros:
                out.append(a)
        elif not a.startswith(("-W", "-g")) and a.startswith("-"):
            out.append(a)
        i += 1
    return out


def main():
    root, build, tidy, dest = sys.argv[1:5]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    clang = os.path.join(os.path.dirname(tidy),
                         os.path.basename(tidy).replace("clang-tidy", "clang++"))
    units = {}
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        at = header_of(args)
        if at is not None:
            units.setdefault(args[at + 1], []).append(args)
    made = {}

    def make(item):
        n, (header, all_args) = item
        if not outside_only(header, root):
            return
        macros = set.intersection(*({a for a in args if a.startswith("-D")} for args in all_args))
        pch = os.path.join(dest, f"outside-{n}.pch")
        cmd = [clang, "-x", "c++-header", *pch_flags(all_args[0], macros), header, "-o", pch]
        try:
            built = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:  # no clang beside clang-tidy: the build's own commands
            return
        if built.returncode == 0:
            made[header] = pch

    os.makedirs(dest, exist_ok=True)
    with ThreadPoolExecutor(max(1, len(units))) as pool:
        list(pool.map(make, enumerate(units.items())))
    out = []
    for e in entries:
        e = dict(e)
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        at = header_of(args)
        if at is not None and args[at + 1] in made:
            args[at:at] = ["-include-pch", made[args[at + 1]]]
            e.pop("arguments", None)
            e["command"] = shlex.join(args)
        out.append(e)
    with open(os.path.join(dest, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, indent=0)
    print(f"naming: {len(made)} of {len(units)} precompiled headers built for clang", flush=True)


if __name__ == "__main__":
    main()
