#!/usr/bin/env python3
"""Checks that the API areas' DEPS (server/api/CMakeLists.txt) follow their includes.

Each `vc_api_area(<name> DEPS ...)` builds the library of server/api/<name>/
from the folder's own files (its tests go to the API's one test program).
Its DEPS name exactly the packages those files include:

- every entry is included by at least one of the area's files (no unused
  entry), and every package an area file includes is an entry (nothing
  links by accident through another library);
- the areas' DEPS on one another (api_<area>) form no cycle, so no
  LINK_INTERFACE_MULTIPLICITY is needed, and none is set.

`#include "pkg/..."` is the package pkg when server/pkg builds one
(vc_package(NAME pkg ...)); `#include "api/<area>/..."` is api_<area>; a
header at the API's root (`api/areas.h`) is the package api.
An include still waiting for its move may stand without its entry when
scripts/area_deps_allowed.txt names it ("<area> <dep>  # reason"); the list
only shrinks: a line whose include is gone is itself a problem.
Prints each problem and exits 1 when there is one.
"""

import os
import re
import sys

CMAKE = os.path.join("server", "api", "CMakeLists.txt")
ALLOWED = os.path.join("scripts", "area_deps_allowed.txt")
AREA = re.compile(r"^vc_api_area\((\w+)(.*?)\)", re.M | re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)"', re.M)
PACKAGE = re.compile(r"vc_package\(\s*NAME\s+(\w+)")
ROOT = re.compile(r"^vc_package\(\s*NAME\s+api\b(.*?)\)", re.M | re.S)
KEYWORDS = ("DEPS", "LIBS", "EXCLUDE", "TEST_LIBS", "OWN_PCH")


def areas_of(text):
    """{area: [deps]} in the order the file declares them."""
    out = {}
    for m in AREA.finditer(text):
        words = m.group(2).split()
        deps, keyword = [], None
        for w in words:
            if w in KEYWORDS:
                keyword = w
            elif keyword == "DEPS":
                deps.append(w)
        out[m.group(1)] = deps
    return out


def root_deps(text):
    """The DEPS of the API's root library (vc_package(NAME api ...)), the
    assembly that links every area."""
    m = ROOT.search(text)
    if not m:
        return []
    deps, keyword = [], None
    for w in m.group(1).split():
        if w in KEYWORDS:
            keyword = w
        elif keyword == "DEPS":
            deps.append(w)
    return deps


def packages(root):
    """The packages below the API: folders of server/ that build one."""
    out = set()
    server = os.path.join(root, "server")
    for name in sorted(os.listdir(server)):
        cm = os.path.join(server, name, "CMakeLists.txt")
        if not os.path.isfile(cm):
            continue
        with open(cm, encoding="utf-8") as fh:
            for m in PACKAGE.finditer(fh.read()):
                if m.group(1) == name:
                    out.add(name)
    return out


def included(root, area, known):
    """The packages and areas the area's own files include: {dep: first file}."""
    folder = os.path.join(root, "server", "api", area)
    out = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp")) or name.endswith("_test.cpp"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as fh:
            text = fh.read()
        for top, rest in INCLUDE.findall(text):
            if top == "api":
                sub = rest.split("/", 1)
                dep = "api" if len(sub) == 1 else "api_" + sub[0]
                if dep == "api_" + area:
                    continue
            elif top in known:
                dep = top
            else:
                continue
            out.setdefault(dep, f"{area}/{name}")
    return out


def read_allowed(root):
    """{(area, dep)} of the waiting includes, and the lines without a reason."""
    allowed, errors = set(), []
    path = os.path.join(root, ALLOWED)
    if not os.path.exists(path):
        return allowed, errors
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            pair, _, why = line.partition("#")
            words = pair.split()
            if len(words) != 2 or not why.strip():
                errors.append(f"{ALLOWED}:{number}: want '<area> <dep>  # reason'")
                continue
            allowed.add((words[0], words[1]))
    return allowed, errors


def cycle(graph):
    """One cycle of the graph as a list of nodes (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    """The problems, as lines."""
    with open(os.path.join(root, CMAKE), encoding="utf-8") as fh:
        text = fh.read()
    problems = []
    if "LINK_INTERFACE_MULTIPLICITY" in text:
        problems.append(f"{CMAKE}: sets LINK_INTERFACE_MULTIPLICITY: the areas' DEPS must form "
                        "no cycle instead")
    areas = areas_of(text)
    known = packages(root)
    allowed, errors = read_allowed(root)
    problems += errors
    waiting = set()
    graph = {}
    for area, deps in areas.items():
        uses = included(root, area, known)
        for d in deps:
            if d not in uses:
                problems.append(f"{CMAKE}: area {area} declares DEPS {d}, which none of "
                                f"server/api/{area}/ includes")
        for d, where in sorted(uses.items()):
            if d not in deps and (area, d) in allowed:
                waiting.add((area, d))
            elif d not in deps:
                problems.append(f"{CMAKE}: area {area} includes {d} (server/api/{where}) "
                                f"without naming it in its DEPS")
        graph["api_" + area] = [d for d in deps if d.startswith("api_") or d == "api"]
    for area, d in sorted(allowed - waiting):
        problems.append(f"{ALLOWED}: area {area} no longer includes {d}: take its line out")
    graph["api"] = [d for d in root_deps(text) if d.startswith("api_")]
    loop = cycle(graph)
    if loop:
        problems.append(f"{CMAKE}: the areas' DEPS form a cycle: {' -> '.join(loop)}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else "."
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
