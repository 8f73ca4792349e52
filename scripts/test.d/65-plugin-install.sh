# The audio pass-through plug-in installed as scripts/run installs it: in
# every card root the big-endian MIPS build (its ELF header as readelf reads
# it), and each of a card's three chips loads it at its boot. The plug-in of
# the MIPS step and the card application of the host step are reused.
set -euo pipefail
jobs=${R582_JOBS:-8}
cmake --preset mips >/dev/null
cmake --build build/mips -j "$jobs" --target burstwrap_so
cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs" --target app_r582
dir=$PWD/build/plugin-install
rm -rf "$dir"
fail() { echo "plugin install: $1" >&2; exit 1; }
slots=2
./scripts/install-plugin "$dir" "$slots"
lib=/opt/autorun/dud/do7753/burstwrap.so
for ((k = 0; k < slots; k++)); do
  f=$dir/slot$k/card-root$lib
  [ -f "$f" ] || fail "slot $k: nothing at $f: $(find "$dir" -type f)"
  head=$(readelf -h "$f" 2>&1) || fail "slot $k: $f is no ELF file: $head"
  for want in 'Class: *ELF32' "Data: *2's complement, big endian" 'Machine: *MIPS R3000'; do
    grep -Eq "$want" <<<"$head" || fail "slot $k: $f is not the big-endian MIPS build (no '$want'):"$'\n'"$head"
  done
done
# Slot 0's card on its root until its three chips have loaded their last
# image (SP0), or it ends; at most five minutes.
log=$dir/card.log
R582_DEFAULT_SCHED=1 ASAN_OPTIONS=detect_leaks=0 \
  timeout 300 build/asan/app_r582/app_r582 --sim --chassis --root "$dir/slot0/card-root" --scale 10 --seconds 300 \
  >"$log" 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null && [ "$(grep -c '^CPU: 9 addr=' "$log")" -lt 3 ]; do sleep 0.5; done
kill "$pid" 2>/dev/null || true
wait "$pid" || true
loaded=$(grep -c "^Load audio dll $lib to addrss 0x" "$log" || true)
booted=$(grep -c '^CPU: 9 addr=' "$log" || true)
if [ "$booted" -ne 3 ] || [ "$loaded" -ne 3 ] || grep -q "audio dll $lib" <(grep -v '^Load audio dll' "$log"); then
  tail -40 "$log" >&2
  fail "of 3 chips $booted booted, $loaded loaded $lib (card log: $log)"
fi
echo "plugin install: the big-endian MIPS build in $slots card roots; the 3 chips of slot 0 loaded it"
