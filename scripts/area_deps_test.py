#!/usr/bin/env python3
"""Tests of scripts/area_deps.py on small trees of their own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import area_deps  # noqa: E402

PACKAGES = {
    "server/base/CMakeLists.txt": "vc_package(NAME base)\n",
    "server/db/CMakeLists.txt": "vc_package(NAME db DEPS base)\n",
}


def tree_with(sources):
    d = tempfile.TemporaryDirectory()
    for path, text in {**PACKAGES, **sources}.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as fh:
            fh.write(text)
    return d


class AreaDepsTest(unittest.TestCase):
    def problems(self, cmake, files):
        d = tree_with({"server/api/CMakeLists.txt": cmake, **files})
        try:
            return area_deps.check(d.name)
        finally:
            d.cleanup()

    def test_deps_follow_the_includes(self):
        frame = {"server/api/frame/router.h": '#include "base/error.h"\n'}
        cases = [
            ("exactly what is included",
             "vc_api_area(frame DEPS base)\nvc_api_area(watch DEPS api_frame db\n  LIBS x)\n",
             {"server/api/watch/w.cpp": '#include "api/frame/router.h"\n#include "db/q.h"\n'},
             []),
            ("an entry nothing includes",
             "vc_api_area(frame DEPS base)\nvc_api_area(watch DEPS api_frame db)\n",
             {"server/api/watch/w.cpp": '#include "api/frame/router.h"\n'},
             ["area watch declares DEPS db"]),
            ("an include without its entry",
             "vc_api_area(frame DEPS base)\nvc_api_area(watch DEPS api_frame)\n",
             {"server/api/watch/w.h": '#include "api/frame/router.h"\n#include "db/q.h"\n'},
             ["area watch includes db (server/api/watch/w.h)"]),
            ("a test's include is the test program's, not the area's",
             "vc_api_area(frame DEPS base)\nvc_api_area(watch DEPS api_frame)\n",
             {"server/api/watch/w.cpp": '#include "api/frame/router.h"\n',
              "server/api/watch/w_test.cpp": '#include "db/q.h"\n'},
             []),
            ("a folder that builds nothing is no package",
             "vc_api_area(frame DEPS base)\nvc_api_area(watch DEPS api_frame)\n",
             {"server/api/watch/w.cpp": '#include "api/frame/router.h"\n#include "gen/x.h"\n'},
             []),
        ]
        for name, cmake, files, want in cases:
            with self.subTest(name):
                got = self.problems(cmake, {**frame, **files})
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertIn(w, g)

    def test_cycles_and_multiplicity_are_refused(self):
        files = {
            "server/api/frame/router.h": "",
            "server/api/a/a.cpp": '#include "api/frame/router.h"\n#include "api/b/b.h"\n',
            "server/api/b/b.h": '#include "api/frame/router.h"\n#include "api/a/a.h"\n',
            "server/api/c/c.cpp": '#include "api/frame/router.h"\n#include "api/x.h"\n',
        }
        got = self.problems(
            "vc_api_area(frame)\nvc_api_area(a DEPS api_frame api_b)\n"
            "vc_api_area(b DEPS api_frame api_a)\nvc_api_area(c DEPS api_frame api)\n"
            "set_target_properties(x PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)\n"
            "vc_package(NAME api OWN_PCH DEPS api_frame api_a api_b api_c\n  LIBS fmt)\n",
            files)
        self.assertEqual(len(got), 2, got)
        self.assertIn("LINK_INTERFACE_MULTIPLICITY", got[0])
        self.assertIn("cycle: api_a -> api_b -> api_a", got[1])

    def test_an_area_on_the_root_is_a_cycle_through_the_assembly(self):
        files = {
            "server/api/frame/router.h": "",
            "server/api/c/c.cpp": '#include "api/frame/router.h"\n#include "api/areas.h"\n',
        }
        got = self.problems(
            "vc_api_area(frame)\nvc_api_area(c DEPS api_frame api)\n"
            "vc_package(NAME api DEPS api_frame api_c)\n", files)
        self.assertEqual(len(got), 1, got)
        self.assertIn("cycle: api -> api_c -> api", got[0])


    def test_a_waiting_include_stands_while_listed_and_its_line_goes_with_it(self):
        files = {
            "server/api/frame/router.h": "",
            "server/api/c/c.cpp": '#include "api/frame/router.h"\n#include "api/areas.h"\n',
            "scripts/area_deps_allowed.txt": "# waiting\nc api  # moves soon\n",
        }
        cmake = "vc_api_area(frame)\nvc_api_area(c DEPS api_frame)\nvc_package(NAME api DEPS api_c)\n"
        self.assertEqual(self.problems(cmake, files), [])
        files["server/api/c/c.cpp"] = '#include "api/frame/router.h"\n'
        got = self.problems(cmake, files)
        self.assertEqual(len(got), 1, got)
        self.assertIn("area c no longer includes api: take its line out", got[0])
        files["scripts/area_deps_allowed.txt"] = "c api\n"
        got = self.problems(cmake, files)
        self.assertEqual(len(got), 1, got)
        self.assertIn("want '<area> <dep>  # reason'", got[0])


if __name__ == "__main__":
    unittest.main()
