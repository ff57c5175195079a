#!/usr/bin/env python3
"""Checks that headers name the statement areas they use (docs/architecture.md).

A service or helper declared in a header takes the areas of db::Queries it
reads and writes (`const db::WatchStateQueries&`, or `db::Statements<...>`
for several), never the whole query object. The whole object may appear in
a header only

- as a transaction's statements handed to a body: a parameter named `tx`
  (`const db::Queries& tx`), or the parameter of a body's type
  (`std::function<Status(const db::Queries&)>`); or
- in a header of scripts/query_areas_allowed.txt, each line with its reason
  (the composition root, which builds the query object, and the rest).

The database layer (server/db) defines the object and is not checked.
Prints each offending line as path:line and exits 1 when there is one.
"""

import os
import re
import sys

ALLOWED = "scripts/query_areas_allowed.txt"
ROOTS = ("server", "bench")
SKIPPED = ("server/db/",)

WHOLE = re.compile(r"\bdb::Queries\b")
# A transaction's statements given to a body: `const db::Queries& tx` as a
# parameter (followed by a comma, the closing parenthesis or the line's end).
TX_PARAM = re.compile(r"const\s+db::Queries\s*&\s*tx\b(?=\s*(?:[,)]|$))")
# The parameter list of a body's type: std::function<R(const db::Queries&...)>.
BODY_TYPE = re.compile(r"std::function<[^<>;]*?\(\s*const\s+db::Queries\s*&\s*\w*\s*[,)]")


def strip_comments(text):
    """The text with comments and string literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * max(0, j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_allowed(root):
    """The allowed headers: path -> reason. A line without a reason is an error."""
    allowed, errors = {}, []
    path = os.path.join(root, ALLOWED)
    if not os.path.exists(path):
        return allowed, errors
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, _, why = line.partition("#")
            name = name.strip()
            if not why.strip():
                errors.append(f"{ALLOWED}:{number}: {name} has no reason after '#'")
                continue
            allowed[name] = why.strip()
    return allowed, errors


def headers(root):
    for top in ROOTS:
        for d, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(".h"):
                    rel = os.path.relpath(os.path.join(d, name), root)
                    if not rel.startswith(SKIPPED):
                        yield rel


def offences(rel, text):
    """The (line, text) of each use of the whole object the rule does not allow."""
    code = strip_comments(text)
    found = []
    lines = text.split("\n")
    for number, line in enumerate(code.split("\n"), 1):
        spans = [m.span() for m in TX_PARAM.finditer(line)]
        spans += [m.span() for m in BODY_TYPE.finditer(line)]
        for m in WHOLE.finditer(line):
            if not any(a <= m.start() < b for a, b in spans):
                found.append((number, lines[number - 1].strip()))
                break
    return found


def check(root):
    """Every offending line, and the allow list's own errors and stale lines."""
    allowed, problems = read_allowed(root)
    seen = set()
    for rel in headers(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        found = offences(rel, text)
        if rel in allowed:
            seen.add(rel)
            if not found:
                problems.append(f"{ALLOWED}: {rel} takes no whole db::Queries any more; "
                                "drop its line")
            continue
        problems += [f"{rel}:{n}: {line}" for n, line in found]
    for rel in sorted(set(allowed) - seen):
        problems.append(f"{ALLOWED}: {rel} is not a header of the tree any more")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    if problems:
        print("query areas: these headers take the whole db::Queries; take the statement "
              "areas used instead (db/statements.h):", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
