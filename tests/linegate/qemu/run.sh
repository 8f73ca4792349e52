#!/usr/bin/env bash
# The GPIO driver built with Kbuild against Debian's installed amd64 kernel
# headers, then loaded into Debian's kernel of the same version under
# qemu-system-x86_64. A shared-memory device (ivshmem-plain) stands in for
# the register windows; the guest program drives the driver and checks the
# registers from inside, and this script checks the memory file afterwards.
#
# Usage: tests/linegate/qemu/run.sh BUILD_DIR (as root; everything it makes
# or downloads stays below BUILD_DIR)
set -euo pipefail
src=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:?usage: run.sh BUILD_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# --- the installed headers, and the kernel image of exactly their version
headers_pkg() {
  dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null | sed 's/ .*//; s/,.*//'
}
hdr=$(headers_pkg)
[ -n "$hdr" ] || { echo "linux-headers-amd64 is not installed (scripts/deps installs it)" >&2; exit 1; }
abi=${hdr#linux-headers-}
ver=$(dpkg-query -W -f='${Version}' "$hdr")
kimg=$out/kernel/vmlinuz-$abi-$ver

fetch_image() {
  local d=$out/kernel/debs
  rm -rf "$d" && mkdir -p "$d"
  chown _apt "$d" 2>/dev/null || true  # apt downloads as its own user
  for p in "linux-image-$abi" "linux-image-$abi-unsigned"; do
    if (cd "$d" && apt-get download -qq "$p=$ver" >/dev/null 2>&1); then
      local deb
      deb=$(ls "$d"/*.deb)
      [ "$(dpkg-deb -f "$deb" Version)" = "$ver" ] || return 1
      dpkg-deb --fsys-tarfile "$deb" | tar -xO "./boot/vmlinuz-$abi" > "$kimg.tmp"
      mv "$kimg.tmp" "$kimg"
      rm -rf "$d"
      return 0
    fi
  done
  return 1
}
if [ ! -s "$kimg" ]; then
  mkdir -p "$out/kernel"
  if ! fetch_image; then
    apt-get update -qq
    if ! fetch_image; then
      # The archive moved on past the installed headers: take the current
      # pair, headers and image of one version.
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends linux-headers-amd64 >/dev/null
      hdr=$(headers_pkg)
      abi=${hdr#linux-headers-}
      ver=$(dpkg-query -W -f='${Version}' "$hdr")
      kimg=$out/kernel/vmlinuz-$abi-$ver
      fetch_image || { echo "no kernel image $abi $ver in the archive" >&2; exit 1; }
    fi
  fi
fi
echo "kernel $abi $ver"

# --- the module, built outside the source tree
kb=$out/kbuild
rm -rf "$kb" && mkdir -p "$kb"
cp "$src/linegate/linegate.c" "$src/linegate/Kbuild" "$kb/"
make -s -C "/usr/src/$hdr" M="$kb" KCFLAGS=-Werror modules
[ -f "$kb/linegate.ko" ]

# --- the guest: a static test program, busybox and the module
ir=$out/initramfs
rm -rf "$ir" && mkdir -p "$ir/bin" "$ir/dev" "$ir/proc" "$ir/sys"
g++ -std=c++20 -O1 -Wall -Wextra -Werror -static -o "$ir/guest" "$src/tests/linegate/qemu/guest.cpp"
cp /bin/busybox "$ir/bin/busybox"
cp "$src/tests/linegate/qemu/init" "$ir/init"
chmod +x "$ir/init"
cp "$kb/linegate.ko" "$ir/linegate.ko"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1 > "$out/initramfs.cpio.gz")

# --- the register memory: 1 MiB, zero but for pins 16-23 of controller 0,
# set so that a write of a whole register instead of one bit shows
shm=$out/shm
rm -f "$shm" && truncate -s 1M "$shm"
printf '\x00\x00\xa5\x00' | dd of="$shm" bs=1 seek=$((0x1008)) conv=notrunc status=none

log=$out/console.log
# No hardware virtualisation is assumed: plain emulation boots in seconds.
timeout 600 qemu-system-x86_64 -accel tcg -m 256 -nographic -no-reboot -net none \
  -kernel "$kimg" -initrd "$out/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=7" \
  -object memory-backend-file,id=regs,share=on,mem-path="$shm",size=1M \
  -device ivshmem-plain,memdev=regs </dev/null >"$log" 2>&1 || true
tr -d '\r' < "$log" > "$log.txt"

passed=0
failed=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "PASS host: $what"
  else failed=$((failed + 1)); echo "FAIL host: $what"; fi
}

grep -E '^(PASS|FAIL) ' "$log.txt" || true
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log.txt" || true)
check "guest ran its checks ($summary)" grep -qE '^[1-9][0-9]* passed, 0 failed$' "$log.txt"
check "guest exit status 0" grep -q '^guest exit status 0$' "$log.txt"
check "no kernel fault" bash -c "! grep -qE 'BUG:|Oops|WARNING:|Call Trace|general protection' '$log.txt'"
check "both loads configured the pins" test "$(grep -c 'config_gpio_pin' "$log.txt")" -eq 2
check "both loads reported the device number" test "$(grep -c 'linegate major#: [0-9]*, minor#: 0' "$log.txt")" -eq 2

# Every byte that is not zero at the end: offset and value. The registers
# are big-endian, so each word's last byte holds pins 24-31 of its controller.
expected="1008 80
100a a5
1103 60
110b 44
1201 03
1209 03
120b 02
3064 f8"
actual=$(od -An -v -tx1 -w1 "$shm" | awk '$1 != "00" { printf "%x %s\n", NR - 1, $1 }')
check "register bytes in the memory file" test "$actual" = "$expected"
if [ "$actual" != "$expected" ]; then
  echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"
fi

[ "$failed" -eq 0 ] || { echo "console log: $log.txt"; tail -n 40 "$log.txt"; }
echo "host: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
