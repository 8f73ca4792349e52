#!/usr/bin/env python3
"""scripts/layers on a small CMake tree: each way a dependency can break the
table is named with its file, line and edge; a tree within the table passes."""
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
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(t CXX)\n"
                      "function(r582_library name)\n"
                      "  cmake_parse_arguments(A \"\" \"\" \"SOURCES;LIBS\" ${ARGN})\n"
                      "  add_library(${name} STATIC ${A_SOURCES})\n"
                      "  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})\n"
                      "  target_link_libraries(${name} PUBLIC ${A_LIBS})\n"
                      "endfunction()\n"
                      "add_subdirectory(low)\nadd_subdirectory(high)\nadd_subdirectory(side)\n",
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
                           "r582_library(high_lib SOURCES high.cpp\n  LIBS ${HIGH_LIBS})\n",
    "side/side.cpp": '#include "high/api.h"\n',
    "side/CMakeLists.txt": "add_library(side_lib side.cpp)\n"
                           "target_include_directories(side_lib PRIVATE ${CMAKE_SOURCE_DIR})\n",
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, LAYERS, "--root", root],
                           capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout + p.stderr


class Layers(unittest.TestCase):
    def test_a_tree_within_the_table_passes(self):
        rc, out = run(TREE)
        self.assertEqual(rc, 0, out)
        self.assertIn("all in the table", out)
        # An order of the build across folders is no link: CMake's link graph
        # shows it all the same.
        rc, out = run({**TREE, "side/CMakeLists.txt": TREE["side/CMakeLists.txt"] +
                       "add_dependencies(side_lib low_lib)\n"})
        self.assertEqual(rc, 0, out)
        self.assertIn("all in the table", out)

    def test_each_edge_outside_the_table_is_named(self):
        side_cmake = TREE["side/CMakeLists.txt"]
        cases = [
            # includes, as the preprocessor reads them
            ("include upwards",
             {"low/low.cpp": '#include "low/low.h"\n#include "high/api.h"\n'},
             'low/low.cpp:2: #include "high/api.h": low/ may not reach high/'),
            ("relative include upwards",
             {"low/low.cpp": '\n#include "../high/inner.h"\n'},
             'low/low.cpp:2: #include "../high/inner.h": low/ may not reach high/'),
            ("header of a row beside the one file allowed",
             {"side/side.cpp": '#include "high/api.h"\n#include "high/inner.h"\n'},
             'side/side.cpp:2: #include "high/inner.h": side/ may not reach high/'),
            ("an include already in through an allowed header",
             {"side/side.cpp": '#include "high/api.h"\n#include "low/low.h"\n'},
             'side/side.cpp:2: #include "low/low.h": side/ may not reach low/'),
            ("an include through a macro",
             {"low/low.cpp": '#define UP "high/api.h"\n#include UP\n'},
             'low/low.cpp:2: #include "high/api.h": low/ may not reach high/'),
            ("a comment inside the include",
             {"low/low.cpp": '#include /* low */ "high/api.h"\n'},
             'low/low.cpp:1: #include "high/api.h": low/ may not reach high/'),
            ("an include continued on the next line",
             {"low/low.cpp": '#include \\\n  "high/api.h"\n'},
             'low/low.cpp:1: #include "high/api.h": low/ may not reach high/'),
            ("a folder the table has no row for",
             {"extra/x.cpp": '#include "low/low.h"\n'},
             'extra/x.cpp:1: #include "low/low.h": no row for extra/x.cpp may not reach low/'),
            # links and sources, as CMake's graph holds them
            ("LIBS of a library, closing a cycle (named at the library's line)",
             {"low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp\n  LIBS high_lib)\n"},
             "low/CMakeLists.txt:1: low_lib links high_lib: low/ may not reach high/"),
            ("target_link_libraries in a generator expression",
             {"side/CMakeLists.txt": side_cmake +
              'target_link_libraries(side_lib PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,high_lib>")\n'},
             "side/CMakeLists.txt:3: side_lib links high_lib: side/ may not reach high/"),
            ("a helper that links its argument",
             {"side/CMakeLists.txt": side_cmake + "link_high(side_lib)\n"},
             "side/CMakeLists.txt:3: side_lib links high_lib: side/ may not reach high/"),
            ("a link through a variable",
             {"side/CMakeLists.txt": "set(SIDE_LIBS high_lib)\n" + side_cmake +
              "target_link_libraries(side_lib PRIVATE ${SIDE_LIBS})\n"},
             "side/CMakeLists.txt:4: side_lib links high_lib: side/ may not reach high/"),
            ("a list appended to, then linked",
             {"side/CMakeLists.txt": side_cmake + "set(v)\nlist(APPEND v high_lib)\n"
                                     "target_link_libraries(side_lib PRIVATE ${v})\n"},
             "side/CMakeLists.txt:5: side_lib links high_lib: side/ may not reach high/"),
            ("link_libraries before the library",
             {"side/CMakeLists.txt": "link_libraries(high_lib)\n" + side_cmake},
             "side/CMakeLists.txt:2: side_lib links high_lib: side/ may not reach high/"),
            ("the link property appended to",
             {"side/CMakeLists.txt": side_cmake +
              "set_property(TARGET side_lib APPEND PROPERTY LINK_LIBRARIES high_lib)\n"},
             "side/CMakeLists.txt:3: side_lib links high_lib: side/ may not reach high/"),
            ("a bracket argument holding a parenthesis before a link",
             {"side/CMakeLists.txt": side_cmake + "message(STATUS [[ ( ]])\n"
                                     "target_link_libraries(side_lib PRIVATE high_lib)\n"},
             "side/CMakeLists.txt:4: side_lib links high_lib: side/ may not reach high/"),
            ("a source file of another folder compiled into a library",
             {"low/CMakeLists.txt": "r582_library(low_lib SOURCES low.cpp ../high/high.cpp)\n"},
             "low/CMakeLists.txt:1: low_lib compiles high/high.cpp: low/ may not reach high/"),
        ]
        for name, change, line in cases:
            with self.subTest(name):
                rc, out = run({**TREE, **change})
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out.split("\n"))
                self.assertIn("scripts/layers: 1 of ", out)

    def test_a_table_that_names_a_missing_folder_is_refused(self):
        rc, out = run({**TREE, "ARCHITECTURE.md": TABLE.replace("`high/api.h`", "`high/gone.h`")})
        self.assertEqual(rc, 2, out)
        self.assertIn("high/gone.h does not exist", out)


if __name__ == "__main__":
    unittest.main()
