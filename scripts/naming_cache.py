#!/usr/bin/env python3
"""Remembers the translation units the naming pass found clean, so a unit
whose check would read exactly the same bytes is not checked again.

  naming_cache.py pick ROOT BUILD TIDY < units   prints the units to check
  naming_cache.py keep ROOT BUILD TIDY < units   records these units as clean

A unit's key is a hash of everything its check reads: the clang-tidy
program's version, the rule (.clang-tidy) and the scripts that run it, the
unit's compile command, and the bytes of every file its compile read, as
the build's dependency record lists them. Paths inside the checkout and the
build folder are hashed relative to them, so a fresh clone in another
folder finds the keys of an earlier one. A unit without a dependency record
has no key and is always checked. Only a pass that found nothing keeps its
units; a unit with a broken name is never kept, so it is reported on every
pass until it is mended.

The keys live in ${XDG_CACHE_HOME:-~/.cache}/vellumcast-naming, one empty
file each; VC_NAMING_CACHE=off checks every unit.
"""
import hashlib
import json
import os
import subprocess
import sys

KEY_VERSION = b"naming-cache 1\n"


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vellumcast-naming")


class Keys:
    def __init__(self, root, build, tidy):
        self.root = os.path.realpath(root)
        self.build = os.path.realpath(build)
        self.file_hashes = {}
        base = hashlib.sha256(KEY_VERSION)
        version = subprocess.run([tidy, "--version"], capture_output=True, check=True).stdout
        base.update(version)
        for rel in (".clang-tidy", "scripts/naming", "scripts/naming_cache.py",
                    "scripts/naming_pch.py"):
            base.update(rel.encode() + b"\0" + self.content(os.path.join(self.root, rel)) + b"\0")
        self.base = base.digest()
        self.commands = self.read_commands()
        self.deps = self.read_deps()

    def relative(self, path):
        path = os.path.normpath(path)
        for mark, folder in (("<build>", self.build), ("<root>", self.root)):
            if path == folder or path.startswith(folder + os.sep):
                return mark + path[len(folder):]
        return path

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def file_hash(self, path):
        h = self.file_hashes.get(path)
        if h is None:
            h = hashlib.sha256(self.content(path)).digest()
            self.file_hashes[path] = h
        return h

    def read_commands(self):
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            entries = json.load(f)
        out = {}
        self.arguments = {}
        for e in entries:
            words = e.get("arguments") or e["command"].split()
            text = " ".join(self.relative(w) if os.path.isabs(w) else w for w in words)
            text = text.replace(self.root, "<root>").replace(self.build, "<build>")
            source = os.path.normpath(os.path.join(e["directory"], e["file"]))
            out[source] = text
            self.arguments[source] = words
        return out

    def read_deps(self):
        """The files each compile read, from ninja's record, by source and
        by output."""
        listed = subprocess.run(["ninja", "-C", self.build, "-t", "deps"], capture_output=True,
                                check=True, text=True).stdout
        self.by_output = {}
        out, output, files = {}, None, []
        for line in listed.splitlines() + [""]:
            if line.startswith(" "):
                files.append(os.path.normpath(os.path.join(self.build, line.strip())))
                continue
            if output is not None and files:
                out[files[0]] = files
                self.by_output[output] = files
            output, files = None, []
            if ": #deps " in line:
                output = os.path.normpath(os.path.join(self.build, line.split(": #deps ")[0]))
        return out

    def forced_includes(self, unit):
        """The headers a compile command includes before the source (the
        precompiled header's text, which clang-tidy reads as text), with the
        files each of them reads: the precompiled header's own compile."""
        words = self.arguments.get(unit, [])
        files = []
        for i, w in enumerate(words[:-1]):
            if w != "-include":
                continue
            header = os.path.normpath(words[i + 1])
            read = self.by_output.get(header + ".gch")
            if read is None:
                return None
            files.append(header)
            files.extend(read)
        return files

    def key(self, unit):
        unit = os.path.normpath(unit)
        command = self.commands.get(unit)
        files = self.deps.get(unit)
        forced = self.forced_includes(unit)
        if command is None or not files or forced is None:
            return None
        files = files + forced
        h = hashlib.sha256(self.base)
        h.update(command.encode() + b"\0")
        try:
            for path in sorted(set(files)):
                h.update(self.relative(path).encode() + b"\0" + self.file_hash(path))
        except OSError:
            return None
        return h.hexdigest()


def entry(key):
    return os.path.join(cache_dir(), key[:2], key)


def main():
    mode, root, build, tidy = sys.argv[1:5]
    units = [u for u in sys.stdin.read().split("\n") if u]
    if os.environ.get("VC_NAMING_CACHE") == "off":
        if mode == "pick":
            print("\n".join(units))
        return
    try:
        keys = Keys(root, build, tidy)
    except (OSError, subprocess.CalledProcessError, ValueError, KeyError):
        # No build record to key by: every unit is checked, none is kept.
        if mode == "pick":
            print("\n".join(units))
        return
    if mode == "pick":
        picked = [u for u in units if not (k := keys.key(u)) or not os.path.exists(entry(k))]
        if picked:
            print("\n".join(picked))
        print(f"naming: {len(units) - len(picked)} of {len(units)} translation units read "
              "the same bytes as at a clean check", file=sys.stderr)
    elif mode == "keep":
        for u in units:
            k = keys.key(u)
            if not k:
                continue
            os.makedirs(os.path.dirname(entry(k)), exist_ok=True)
            open(entry(k), "wb").close()
    else:
        sys.exit(f"naming_cache: unknown mode {mode}")


if __name__ == "__main__":
    main()
