#!/usr/bin/env bash
# Build check of the GPIO driver for the card's processor: Debian ships no
# PowerPC kernel headers, so its kernel source is configured for 32-bit
# e500v2 (the multi-core 85xx configuration), prepared for external modules
# and the driver built against it with the cross compiler, warnings as
# errors. Without a full kernel build there is no symbol list, so each
# symbol the module needs is looked up among the source tree's exports.
#
# Usage: tests/linegate/ppc_build.sh BUILD_DIR (everything stays below it;
# the prepared tree is kept there for the next run)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: ppc_build.sh BUILD_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tarball=$(ls /usr/src/linux-source-6.1.tar.* 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { echo "linux-source-6.1 is not installed (scripts/deps installs it)" >&2; exit 1; }
srcver=$(dpkg-query -W -f='${Version}' linux-source-6.1)
jobs=${R582_JOBS:-4}
[ "$jobs" -le 8 ] || jobs=8
kmake=(make -s ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-)

tree=$out/linux-source-6.1
obj=$out/obj
if [ "$(cat "$out/.ready" 2>/dev/null)" != "$srcver" ]; then
  rm -rf "$tree" "$obj" "$out/.ready"
  tar -xf "$tarball" -C "$out"
  "${kmake[@]}" -C "$tree" O="$obj" mpc85xx_smp_defconfig >/dev/null
  # crtsavres.o is linked into every module here but made only by a full build
  "${kmake[@]}" -C "$tree" O="$obj" -j "$jobs" modules_prepare arch/powerpc/lib/crtsavres.o
  echo "$srcver" > "$out/.ready"
fi

kb=$out/module
rm -rf "$kb" && mkdir -p "$kb"
cp "$src/linegate/linegate.c" "$src/linegate/Kbuild" "$kb/"
"${kmake[@]}" -C "$tree" O="$obj" M="$kb" KCFLAGS=-Werror KBUILD_MODPOST_WARN=1 modules 2>"$kb/modpost.log" ||
  { cat "$kb/modpost.log" >&2; exit 1; }
# what is expected without a symbol list; anything else is shown
grep -vE 'WARNING: modpost: (.*undefined!|suppressed)|Module.symvers is missing|Modules may not have|unresolved symbol warnings' \
  "$kb/modpost.log" >&2 || true

ko=$kb/linegate.ko
header=$(powerpc-linux-gnu-readelf -h "$ko")
grep -q 'ELF32' <<<"$header" && grep -q 'big endian' <<<"$header" && grep -q 'PowerPC' <<<"$header" ||
  { echo "linegate.ko is not a 32-bit big-endian PowerPC object" >&2; exit 1; }

mapfile -t needed < <(powerpc-linux-gnu-nm -u "$ko" | awk '{ print $2 }')
pattern=$(IFS='|'; echo "${needed[*]}")
mapfile -t exported < <(cd "$tree" && grep -rhoE --include='*.c' --include='*.S' --include='*.h' \
  "EXPORT_SYMBOL(_GPL)?\((${pattern})\)" kernel mm fs lib drivers/base arch/powerpc |
  sed -E 's/.*\((.*)\)/\1/' | sort -u)
missing=()
for s in "${needed[@]}"; do
  printf '%s\n' "${exported[@]}" | grep -qx "$s" && continue
  # the parameter types' operations are exported through a macro
  case "$s" in param_ops_*) grep -q "^STANDARD_PARAM_DEF(${s#param_ops_}," "$tree/kernel/params.c" && continue;; esac
  missing+=("$s")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "symbols the kernel does not export: ${missing[*]}" >&2
  exit 1
fi
echo "linegate.ko for powerpc e500v2 built; ${#needed[@]} kernel symbols, all exported"
