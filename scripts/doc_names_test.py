#!/usr/bin/env python3
"""Tests of scripts/doc_names.py on small trees of their own."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_names  # noqa: E402

SOURCES = {
    "server/base/worker.h": """
        // JoinUntil was the old name; only this comment still says it.
        namespace vc {
        class Worker {
         public:
          static Worker start(const Context& ctx);
          void join_until(SteadyTime deadline);
        };
        }  // namespace vc
        """,
    "server/backup/backup.h": """
        namespace vc::backup {
        Worker start_nightly(const Context& ctx);
        }
        """,
    "server/base/log.h": """
        namespace vc::log {
        class Attrs {};
        }
        """,
    "server/cmd/server/services.cpp": """
        const char* kName = "the nightly backup";  /* ShutdownOrder */
        auto raw = R"(// not a comment: raw_string_word)";
        std::vector<WaitedWorker> shutdown_order(Services& s);
        """,
    "server/db/watch.cpp": """
        auto kRows = "SELECT id FROM json_each(?1)";  // sql
        void publish() { bus.publish("library.changed", "Unavailable For Legal Reasons"); }
        """,
    "server/config/data_layout.h": 'std::string settings_key() { return dir_ + "/settings.key"; }\n',
}


def tree_with(sources):
    d = tempfile.TemporaryDirectory()
    for path, text in sources.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as fh:
            fh.write(text)
    return d


class DocNamesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tree_with(SOURCES)
        self.tree = doc_names.Tree(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def missing(self, text, doc="docs/architecture.md"):
        return [span for _, span in doc_names.missing_names(self.tree, doc, text)]

    def test_spans(self):
        # (span, missing?)
        cases = [
            # Names: whole words of the code, comments left out.
            ("vc::Worker", False),
            ("Worker::start", False),
            ("vc::Worker::start", False),
            ("Worker::Start", True),
            ("Worker::strat", True),
            ("join_until", False),
            ("JoinUntil(deadline)", True),
            ("ShutdownOrder", True),
            ("shutdown_order", False),
            ("raw_string_word", False),
            ("backup::start_nightly", False),
            ("backup::StartNightly", True),
            ("backup::join_until", True),  # a word of the tree, but not of backup
            ("log::Attrs", False),  # declared as vc::log outside a log folder
            ("log::Worker", True),
            ("const Worker&", False),
            ("Worker*", False),
            # Strings: keys and SQL words, never a PascalCase name.
            ("json_each", False),
            ("SELECT", False),
            ("library.changed", False),
            ("library.renamed", True),
            ("For", True),
            ("Legal", True),
            # Calls: the callee only; quoted texts and arguments are not names.
            ("shutdown_order(s)", False),
            ('s.join_until("soon", anything_at_all)', False),
            ("s.JoinUntil(deadline)", True),
            ("std::vector<WaitedWorker>", False),
            ("Worker<NoSuchArgument>", False),
            # Paths: in the tree (from the root, server/ or the doc's folder),
            # a bare file name anywhere, or text of the sources.
            ("server/base/worker.h", False),
            ("base/worker.h", False),
            ("base/wroker.h", True),
            ("services.cpp", False),
            ("cmd/server/", False),
            ("settings.key", False),
            ("server/base/gone.h", True),
            # Skipped by rule.
            ("<area>_routes.h", False),
            ('{"<name>", &s.<worker>}', False),
            ('"the nightly backup did not stop"', False),
            ('unknown command "Serve"', False),
            ("build/bin/vellumcast-server openapi --yaml", False),
            ("-Werror=unused-result", False),
            ("/api/openapi.json", False),
            ("*_test.cpp", False),
            ("// guarded by mu_", False),
            ("CREATE TABLE", False),
        ]
        for span, want_missing in cases:
            with self.subTest(span=span):
                self.assertEqual(self.missing(f"Use `{span}` here."), [span] if want_missing else [])

    def test_reports_file_and_line(self):
        doc = "docs/guide.md"
        os.makedirs(os.path.join(self.dir.name, "docs"))
        with open(os.path.join(self.dir.name, doc), "w") as fh:
            fh.write("# Guide\n\nStart with `Worker::start`.\nThen `JoinUntil` it.\n")
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = doc_names.main(["--root", self.dir.name])
        self.assertEqual(status, 1)
        self.assertIn("docs/guide.md:4: `JoinUntil`", err.getvalue())
        self.assertNotIn("Worker::start", err.getvalue())

    def test_fenced_blocks_are_not_read(self):
        self.assertEqual(self.missing("```\n`NoSuchName`\n```\n"), [])

    def test_reads_every_manual_beside_the_code(self):
        manuals = {
            "docs/guide.md": "`NoSuchGuideName`\n",
            "server/backup/README.md": "`NoSuchBackupName`\n",
            "server/tray/gtk/README.md": "`NoSuchDesktopName`\n",
            "web/README.md": "`NoSuchClientName`\n",
            # Installed modules and a build are not ours to check.
            "web/node_modules/left-pad/README.md": "`NoSuchModuleName`\n",
            "web/dist/README.md": "`NoSuchBuiltName`\n",
        }
        for path, text in manuals.items():
            full = os.path.join(self.dir.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as fh:
                fh.write(text)
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = doc_names.main(["--root", self.dir.name])
        self.assertEqual(status, 1)
        for path, text in manuals.items():
            with self.subTest(doc=path):
                span = text.strip()
                if "/node_modules/" in path or "/dist/" in path:
                    self.assertNotIn(span, err.getvalue())
                else:
                    self.assertIn(f"{path}:1: {span}", err.getvalue())

    def test_a_tree_whose_docs_hold_only_its_names_passes(self):
        os.makedirs(os.path.join(self.dir.name, "server", "api"))
        with open(os.path.join(self.dir.name, "server", "api", "README.md"), "w") as fh:
            fh.write("Workers are `vc::Worker` handles; `services.cpp` lists them.\n")
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(doc_names.main(["--root", self.dir.name]), 0)


if __name__ == "__main__":
    unittest.main()
