#!/usr/bin/env python3
"""scripts/layers on a small tree: each way a dependency can break the table
is named with its file, line and edge; a tree within the table passes."""
import os
import subprocess
import sys
import tempfile
import unittest

LAYERS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "scripts", "layers")

TABLE = """# Architecture

## Allowed dependencies

| folder | may reach |
|---|---|
| `low/` | — |
| `high/` | `low/` |
| `side/` | `high/api.h` |

## Next
"""

TREE = {
    "ARCHITECTURE.md": TABLE,
    "low/low.h": "#pragma once\n#include <vector>\n",
    "low/low.cpp": '#include "low/low.h"\n',
    "low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp)\n"
                          "# r582_library(commented LIBS high_lib)\n",
    "high/api.h": '#pragma once\n#include "low/low.h"\n',
    "high/inner.h": "#pragma once\n",
    "high/high.cpp": '#include "high/api.h"\n#include "inner.h"\n',
    "high/CMakeLists.txt": "function(link_high target)\n"
                           "  target_link_libraries(${target} PRIVATE high_lib)\n"
                           "endfunction()\n"
                           "set(HIGH_LIBS low_lib)\n"
                           "r582_library(high_lib SOURCES high.cpp\n  LIBS ${HIGH_LIBS} Threads::Threads)\n",
    "side/side.cpp": '#include "high/api.h"\n',
    "side/CMakeLists.txt": "add_library(side_lib side.cpp)\n",
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, LAYERS, "--root", root],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout + p.stderr


class Layers(unittest.TestCase):
    def test_a_tree_within_the_table_passes(self):
        rc, out = run(TREE)
        self.assertEqual(rc, 0, out)
        self.assertIn("all in the table", out)

    def test_each_edge_outside_the_table_is_named(self):
        cases = [
            ("include upwards",
             {"low/low.cpp": '#include "low/low.h"\n#include "high/api.h"\n'},
             'low/low.cpp:2: #include "high/api.h": low/ may not reach high/'),
            ("relative include upwards",
             {"low/low.cpp": '\n#include "../high/inner.h"\n'},
             'low/low.cpp:2: #include "../high/inner.h": low/ may not reach high/'),
            ("header of a row beside the one file allowed",
             {"side/side.cpp": '#include "high/api.h"\n#include "high/inner.h"\n'},
             'side/side.cpp:2: #include "high/inner.h": side/ may not reach high/'),
            ("LIBS of a library",
             {"low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp\n  LIBS high_lib)\n"},
             "low/CMakeLists.txt:2: low_lib links high_lib: low/ may not reach high/"),
            ("target_link_libraries in a generator expression",
             {"low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp)\n"
                                    'target_link_libraries(low_lib PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,high_lib>")\n'},
             "low/CMakeLists.txt:2: low_lib links high_lib: low/ may not reach high/"),
            ("a helper that links its argument",
             {"low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp)\nlink_high(low_lib)\n"},
             "low/CMakeLists.txt:2: low_lib links high_lib: low/ may not reach high/"),
            ("a link through a variable",
             {"side/CMakeLists.txt": "set(SIDE_LIBS high_lib)\nadd_library(side_lib side.cpp)\n"
                                     "target_link_libraries(side_lib PRIVATE ${SIDE_LIBS})\n"},
             "side/CMakeLists.txt:3: side_lib links high_lib: side/ may not reach high/"),
            ("a folder the table has no row for",
             {"extra/x.cpp": '#include "low/low.h"\n'},
             'extra/x.cpp:1: #include "low/low.h": no row for extra/x.cpp may not reach low/'),
        ]
        for name, change, line in cases:
            with self.subTest(name):
                rc, out = run({**TREE, **change})
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out.split("\n"))
                self.assertIn("1 of ", out)

    def test_a_table_that_names_a_missing_folder_is_refused(self):
        rc, out = run({**TREE, "ARCHITECTURE.md": TABLE.replace("`high/api.h`", "`high/gone.h`")})
        self.assertEqual(rc, 2, out)
        self.assertIn("high/gone.h does not exist", out)


if __name__ == "__main__":
    unittest.main()
