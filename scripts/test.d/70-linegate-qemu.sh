# The GPIO driver built with Kbuild against Debian's amd64 headers and
# loaded, unloaded and reloaded in Debian's kernel of the same version under
# qemu-system-x86_64, a shared-memory device standing in for its registers.
set -euo pipefail
bash tests/linegate/qemu/run.sh build/linegate-qemu
