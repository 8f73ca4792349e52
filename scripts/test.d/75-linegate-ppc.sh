# The GPIO driver built for the card's 32-bit PowerPC (e500v2) against
# Debian's kernel source, as a build check.
set -euo pipefail
bash tests/linegate/ppc_build.sh build/linegate-ppc
