# The parser fuzz targets, the card's and the chassis module's PSI parse and
# the archive member check (clang, libFuzzer with ASan and UBSan), a few
# seconds each from the fixtures; an input over the per-input time limit
# fails the step as a crash does. scripts/fuzz runs them as long as asked.
set -euo pipefail
./scripts/fuzz 4
