# Includes and CMake links held to the table of allowed dependencies in
# ARCHITECTURE.md; reads the sources only, so it runs before any build.
set -euo pipefail
python3 scripts/layers
