# Host build with ThreadSanitizer: every test runs again (those labelled
# "threads" are the ones it is for; the rest cost little and catch a thread
# nobody labelled).
set -euo pipefail
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "${R582_JOBS:-8}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build/tsan -j "${R582_JOBS:-8}" --output-on-failure --no-tests=error
