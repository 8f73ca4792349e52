# The short soak of the whole system under ASan+UBSan, then under TSan:
# six slots and their card processes, operators, file work and faults at
# once (scripts/soak). A stall fails it, naming the stalled task.
set -euo pipefail
R582_JOBS=${R582_JOBS:-8} ./scripts/soak --short --preset asan
R582_JOBS=${R582_JOBS:-8} ./scripts/soak --short --preset tsan
