#!/usr/bin/env python3
"""Checks that the code names the docs mention in backticks exist in the tree.

Every `…` span in docs/*.md and the READMEs beside the code (server/**/README.md,
web/README.md) is read by these rules,
so that a rename cannot leave a recipe or a convention pointing at nothing:

- Skipped: spans holding a placeholder (`<area>_routes.h`, `{"<name>", …}`,
  a "<" not directly after a name), an ellipsis ("…", "...") outside a call's
  arguments, shell commands and flags (a span starting with "-" or holding
  " -x", " --x", "[--x"), suffixes ("." and no "/"), URL paths (starting with "/"), and
  spans that are neither a name, a call nor a path once quoted texts are
  taken out (SQL, headers, "// guarded by mu_", "[[nodiscard]]").
- Quoted texts ("…") are messages or example values, never checked.
- A call (`name(args)`, `obj.member(args)`, `ns::name<T>(args)`): its callee
  is checked, its arguments are not.
- A path (holding "/" or ending in a source or doc extension): it exists
  relative to the tree, to server/ or to the doc's folder, or its text
  occurs in the sources (data-folder names); a glob ("*") is skipped.
- A name (`a::b`, `Name`, `snake_name`, with "const", "&", "*" and template
  arguments stripped) is in the code of C++ files outside comments and
  string literals (in other files anywhere): a qualified one as `b::name`,
  or in a file of folder b or one declaring namespace, class or struct b. A
  word all lower or all upper case may instead be a key or SQL word in a
  string (`json_each`, `ANALYZE`); a PascalCase one may not (`For` in a
  message is no name). A dotted name (`library.changed`, `pool.changes`)
  is text of the sources or all its parts are names; a hyphenated one
  (`X-View-As`) is text of the sources.

The sources are the tree's files other than Markdown and this checker's own
(its tests spell names wrongly on purpose). Each missing name is
printed as "file:line: `name`" and the exit status is 1.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (
    ".h", ".cpp", ".cc", ".c", ".txt", ".cmake", ".sh", ".py", ".ts", ".tsx", ".js",
    ".json", ".yaml", ".yml", ".sql", ".toml", ".html", ".css", ".in",
)
PATH_SUFFIXES = (".h", ".cpp", ".cc", ".md", ".txt", ".sh", ".py", ".json", ".yaml", ".sql")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NAME = re.compile(r"^[A-Za-z_]\w*((::|\.)[A-Za-z_]\w*)*$")
HYPHENATED = re.compile(r"^[A-Za-z][\w]*(-[\w]+)+$")
SPAN = re.compile(r"`([^`\n]+)`")


def tree_files(root):
    """The tree's files as git knows them (tracked and not ignored); every
    file under root outside a git checkout."""
    if not os.path.exists(os.path.join(root, ".git")):
        return walk_files(root)
    try:
        out = subprocess.run(
            ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
            cwd=root, check=True, capture_output=True, text=True).stdout
        return [f for f in out.splitlines() if os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        return walk_files(root)


def walk_files(root):
    files = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if not x.startswith(".") and x != "build"]
        files += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return files


def strip_comments(code, strings=True):
    """C and C++ source without its comments: a name that only a comment
    mentions is not in the tree. String and character literals (raw strings
    too) are kept, since keys and file names are looked up in them, unless
    strings is False: then they are empty, so a word of a message is not
    taken for a name of the code."""
    out, i, n = [], 0, len(code)
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            j = code.find("\n", i)
            i = n if j < 0 else j
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and code.startswith('R"', i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            open_paren = code.find("(", i)
            delim = code[i + 2:open_paren]
            j = code.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
            out.append(code[i:j] if strings else '""')
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and code[j] != c and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            out.append(code[i:j + 1] if strings else c + c)
            i = j + 1
        else:
            j = i
            while j < n and code[j] not in "/\"'R":
                j += 1
            if j == i:
                out.append(c)
                j = i + 1
            else:
                out.append(code[i:j])
            i = j
    return "".join(out)


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = tree_files(root)
        self.file_words = {}
        texts = []
        for f in self.files:
            script = f.startswith("scripts/") and "." not in os.path.basename(f)
            if not (f.endswith(SOURCE_SUFFIXES) or script) or os.path.basename(f).startswith("doc_names"):
                continue
            try:
                with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
            except OSError:
                continue
            code = text
            if f.endswith((".h", ".cpp", ".cc", ".c")):
                code = strip_comments(text, strings=False)
                text = strip_comments(text)
            texts.append(text)
            self.file_words[f] = (set(WORD.findall(code)), code)
        self.text = "\n".join(texts)
        self.words = set().union(*(w for w, _ in self.file_words.values()))
        self.paths = set(self.files)
        self.basenames = {os.path.basename(f) for f in self.files}
        for f in self.files:
            parts = f.split("/")
            for i in range(1, len(parts)):
                self.paths.add("/".join(parts[:i]))

    def has_path(self, path, doc_dir):
        p = path.rstrip("/")
        if "/" not in p and p in self.basenames:
            return True
        for base in ("", "server/", doc_dir + "/" if doc_dir else ""):
            cand = os.path.normpath(base + p)
            if cand in self.paths:
                return True
            # A path without its extension names the files it stands for
            # (`api/testing_http`).
            if any(f.startswith(cand + ".") for f in self.files):
                return True
        return path in self.text or p in self.text

    def has_key(self, word):
        """A word with no capital after its first letter, or one in capitals
        (`json_each`, `ANALYZE`), may be a key or an SQL word: text of the
        sources. A PascalCase name must be in the code."""
        if not (word.isupper() or word.islower()):
            return False
        return re.search(r"\b" + re.escape(word) + r"\b", self.text) is not None

    def has_member(self, scope, name):
        """Whether name is in the tree as scope::name: written so, or a word
        of a file of folder scope or of a file declaring scope (a nested
        namespace as `namespace vc::scope` too)."""
        if any(f"{scope}::{name}" in code for _, code in self.file_words.values()):
            return True
        decl = re.compile(r"\b(namespace|class|struct|enum)\s+(class\s+)?(\w+::)*" + re.escape(scope) + r"\b")
        for f, (words, text) in self.file_words.items():
            if name not in words:
                continue
            if f"/{scope}/" in "/" + f or decl.search(text):
                return True
        return False


def strip_quoted(span):
    return re.sub(r'"[^"]*"', '""', span)


def strip_templates(span):
    """Takes out template arguments: a "<" directly after a name."""
    out, depth = [], 0
    for i, c in enumerate(span):
        if c == "<" and (depth or (i > 0 and (span[i - 1].isalnum() or span[i - 1] == "_"))):
            depth += 1
            continue
        if c == ">" and depth:
            depth -= 1
            continue
        if not depth:
            out.append(c)
    return "".join(out)


def names_in(span):
    """The names a span asks the tree to hold, or [] when it is skipped.
    Each is ("word", w), ("path", p) or ("text", t)."""
    s = strip_quoted(span.strip())
    s = strip_templates(s)
    if "<" in s or ">" in s:
        return []  # a placeholder
    if s.startswith("-") or s.startswith("/") or re.search(r"(^|[\s\[])--?\w", s):
        return []  # a flag, a URL path or a command line
    call = re.match(r"^([A-Za-z_][\w:.]*)\s*\(", s)
    if call:
        callee = call.group(1)
        return qualified(callee.split(".")[-1]) if NAME.match(callee) else []
    if "…" in s or "..." in s:
        return []
    if s.startswith("const "):
        s = s[len("const "):]
    s = s.rstrip("&*")
    if "*" in s or "{" in s:
        return []  # a glob or an alternation
    if "/" in s or s.endswith(PATH_SUFFIXES):
        return [("path", s)]
    if s.startswith("."):
        return []  # a suffix
    if HYPHENATED.match(s):
        return [("text", s)]
    if not NAME.match(s):
        return []
    if "." in s:
        # A key or an event name ("library.changed") is text of the sources;
        # an object's member (`pool.changes`) is words of the code.
        return [("dotted", s)]
    return qualified(s)


def qualified(name):
    """`a::b::c` asks for the word a and c as a member of b."""
    parts = name.split("::")
    if len(parts) == 1:
        return [("word", name)]
    return [("word", parts[0])] + [("member", (parts[i - 1], parts[i])) for i in range(1, len(parts))]


def doc_files(root):
    docs = sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(root, "docs"))
        if f.endswith(".md")) if os.path.isdir(os.path.join(root, "docs")) else []
    # The manuals beside the code: every package's, and the web client's
    # (its installed modules and its build are not ours).
    for top in ("server", "web"):
        for d, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if not x.startswith(".") and x not in ("node_modules", "dist"))
            if "README.md" in names:
                docs.append(os.path.relpath(os.path.join(d, "README.md"), root))
    return docs


def missing_names(tree, doc, text):
    """(line, span) for every span of text whose names the tree lacks."""
    doc_dir = os.path.dirname(doc)
    out = []
    in_fence = False
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        for m in SPAN.finditer(line):
            for kind, name in names_in(m.group(1)):
                if kind == "word" and (name in tree.words or tree.has_key(name)):
                    continue
                if kind == "member" and tree.has_member(*name):
                    continue
                if kind == "dotted" and (name in tree.text or all(
                        n in tree.words or (k == "member" and tree.has_member(*n))
                        for part in name.split(".") for k, n in qualified(part))):
                    continue
                if kind == "text" and name in tree.text:
                    continue
                if kind == "path" and tree.has_path(name, doc_dir):
                    continue
                out.append((n, m.group(1)))
                break
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("docs", nargs="*", help="docs to check (relative to the root); "
                    "docs/*.md, server/**/README.md and web/README.md when none")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    tree = Tree(root)
    bad = 0
    for doc in args.docs or doc_files(root):
        with open(os.path.join(root, doc), encoding="utf-8") as fh:
            for line, span in missing_names(tree, doc, fh.read()):
                print(f"{doc}:{line}: `{span}` names nothing in the tree", file=sys.stderr)
                bad += 1
    if bad:
        print(f"doc names: {bad} backticked names above are not in the tree "
              "(rename them in the doc, or fix the name)", file=sys.stderr)
        return 1
    print("doc names: every backticked name in the docs exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
