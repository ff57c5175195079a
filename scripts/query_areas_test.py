#!/usr/bin/env python3
"""Tests of scripts/query_areas.py on small trees of their own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import query_areas  # noqa: E402


def tree_with(sources):
    d = tempfile.TemporaryDirectory()
    for path, text in sources.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as fh:
            fh.write(text)
    return d


class QueryAreasTest(unittest.TestCase):
    def problems(self, sources):
        d = tree_with(sources)
        try:
            return query_areas.check(d.name)
        finally:
            d.cleanup()

    def test_header_lines(self):
        # (a line of server/keeper/keeper.h, refused?)
        cases = [
            ("Keeper(const db::Queries& q, Clock& clock);", True),
            ("  const db::Queries& q_;", True),
            ("  const db::Queries* queries = nullptr;", True),
            ("Status f(const Context& ctx, const db::Queries& txn);", True),
            ("const db::Queries& tx = *q;", True),  # a member or local, not a parameter
            ("std::unique_ptr<db::Queries> queries;", True),
            ("Keeper(const db::WatchStateQueries& q, Clock& clock);", False),
            ("Keeper(db::Statements<db::WatchStateQueries, db::MediaFileQueries> q);", False),
            ("Status fold(const Context& ctx, const db::Queries& tx, int64_t id);", False),
            ("Status fold(const Context& ctx, const db::Queries& tx,", False),
            ("Status fold(const db::Queries& tx);", False),
            ("using Body = std::function<Status(const db::Queries& tx)>;", False),
            ("Status write(const std::function<Status(const db::Queries&)>& work);", False),
            ("using Hook = std::function<Status(const db::Queries& tx, int64_t n)>;", False),
            ("// Takes the db::Queries of the caller's transaction.", False),
            ('const char* kWhy = "db::Queries";', False),
            ("/* db::Queries */ int n = 0;", False),
            ("class Queries;", False),
            ("int n = 0;  // const db::Queries& q", False),
        ]
        for line, refused in cases:
            with self.subTest(line=line):
                found = self.problems({"server/keeper/keeper.h": line + "\n"})
                self.assertEqual(bool(found), refused, found)
                if refused:
                    self.assertEqual(found[0].split(":")[:2], ["server/keeper/keeper.h", "1"])

    def test_where_the_rule_applies(self):
        line = "Keeper(const db::Queries& q);\n"
        # (path, refused?)
        cases = [
            ("server/keeper/keeper.h", True),
            ("bench/support/keeper.h", True),
            ("server/keeper/keeper.cpp", False),  # sources see the whole object
            ("server/db/queries.h", False),  # the database layer defines it
            ("web/src/keeper.h", False),
        ]
        for path, refused in cases:
            with self.subTest(path=path):
                self.assertEqual(bool(self.problems({path: line})), refused)

    def test_allow_list(self):
        whole = "Keeper(const db::Queries& q);\n"
        narrow = "Keeper(const db::WatchStateQueries& q);\n"
        allowed = "scripts/query_areas_allowed.txt"
        # (allow list, header text, the problems' text)
        cases = [
            ("server/keeper/keeper.h  # builds the query object\n", whole, []),
            ("# comment\n\nserver/keeper/keeper.h  # builds the query object\n", whole, []),
            ("server/keeper/keeper.h\n", whole, ["has no reason", "keeper.h:1"]),
            ("server/keeper/keeper.h  # builds it\n", narrow, ["drop its line"]),
            ("server/keeper/gone.h  # builds it\n", narrow, ["not a header of the tree"]),
        ]
        for listed, text, expected in cases:
            with self.subTest(listed=listed, text=text):
                found = self.problems({allowed: listed, "server/keeper/keeper.h": text})
                self.assertEqual(len(found), len([e for e in expected if e]), found)
                for want in expected:
                    self.assertTrue(any(want in p for p in found), (want, found))

    def test_every_line_is_reported(self):
        text = "\n".join([
            "// Keeper",
            "Keeper(const db::Queries& q);",
            "Status fold(const db::Queries& tx);",
            "const db::Queries& q_;",
        ]) + "\n"
        found = self.problems({"server/keeper/keeper.h": text})
        self.assertEqual([p.split(":")[1] for p in found], ["2", "4"])


if __name__ == "__main__":
    unittest.main()
