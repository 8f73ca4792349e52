# The audio pass-through plug-in cross-built for 32-bit big- and
# little-endian MIPS, its tests under qemu-mips and qemu-mipsel.
set -euo pipefail
for preset in mips mipsel; do
  cmake --preset $preset >/dev/null
  cmake --build build/$preset -j "${R582_JOBS:-8}"
  ctest --test-dir build/$preset -j "${R582_JOBS:-8}" --output-on-failure --no-tests=error
done
