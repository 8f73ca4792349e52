# Includes, links and sources held to the table of allowed dependencies in
# ARCHITECTURE.md, as the preprocessor and CMake report them: a configure
# into build/layers, nothing compiled, so it runs before any build.
set -euo pipefail
python3 scripts/layers
