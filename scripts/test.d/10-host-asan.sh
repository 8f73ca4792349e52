# Host build with AddressSanitizer and UndefinedBehaviorSanitizer: every test.
set -euo pipefail
cmake --preset asan >/dev/null
cmake --build build/asan -j "${R582_JOBS:-8}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j "${R582_JOBS:-8}" --output-on-failure --no-tests=error
