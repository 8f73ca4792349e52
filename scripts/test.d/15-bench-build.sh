# Every benchmark and the programs scripts/bench times, built as it builds
# them (nothing is run): a benchmark that stops building fails here.
set -euo pipefail
./scripts/bench --build-only
