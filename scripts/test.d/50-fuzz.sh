# The parser fuzz targets (clang, libFuzzer with ASan and UBSan), a few
# seconds each from the fixtures; scripts/fuzz runs them as long as asked.
set -euo pipefail
./scripts/fuzz 4
