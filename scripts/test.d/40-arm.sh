# The chassis module and its firmware stand-in cross-built for 32-bit
# little-endian ARM, tests under qemu-arm.
set -euo pipefail
armel_pkgs="libxml2 libxml2-dev zlib1g zlib1g-dev liblzma5 libicu72"
sysroot=""
if ! dpkg-query -W -f='${Status}' libxml2-dev:armel 2>/dev/null | grep -q "install ok installed"; then
  # Installed beside the host's packages the armel ones can clash in version
  # (the host's come from newer updates); then they are unpacked into a
  # private sysroot from the same Debian archive instead.
  sysroot=$PWD/build/arm-sysroot
  if [ ! -f "$sysroot/.ready" ]; then
    dpkg --print-foreign-architectures | grep -qx armel || { dpkg --add-architecture armel; apt-get update -qq; }
    apt-cache show libxml2-dev:armel >/dev/null 2>&1 || apt-get update -qq
    rm -rf "$sysroot" && mkdir -p "$sysroot/debs"
    # apt downloads as its own sandbox user where it may write
    chown _apt "$sysroot/debs" 2>/dev/null || true
    (cd "$sysroot/debs" && for p in $armel_pkgs; do apt-get download -qq "$p:armel"; done)
    for d in "$sysroot"/debs/*.deb; do dpkg-deb -x "$d" "$sysroot"; done
    # absolute links of the packages point into the sysroot
    find "$sysroot" -type l | while read -r l; do
      t=$(readlink "$l"); case "$t" in /*) ln -sfn "$sysroot$t" "$l";; esac
    done
    touch "$sysroot/.ready"
  fi
fi
cmake --preset arm -DR582_ARM_SYSROOT="$sysroot" >/dev/null
cmake --build build/arm -j "${R582_JOBS:-8}"
ctest --test-dir build/arm -j "${R582_JOBS:-8}" --output-on-failure --no-tests=error
