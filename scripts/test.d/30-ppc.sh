# The card's code cross-built for 32-bit big-endian PowerPC, tests under qemu-ppc.
set -euo pipefail
cmake --preset ppc >/dev/null
cmake --build build/ppc -j "${R582_JOBS:-8}"
ctest --test-dir build/ppc -j "${R582_JOBS:-8}" --output-on-failure --no-tests=error
