#!/usr/bin/env bash
# The memory tool end to end on sparse files named by DEV_MEM: writes,
# fills and reads cross-checked with xxd and od in the target's byte order,
# the errors' messages and exit status, and that a failed command leaves
# the file as it was.
#
# Usage: peekpoke_cli.sh little|big COMMAND... (the command runs the tool,
# under an emulator where the target is not the host)
set -uo pipefail
order=$1
shift
pp=("$@")
tmp=${R582_TEST_TMP:-$(mktemp -d)}
mkdir -p "$tmp"
mem=$tmp/mem
big=$tmp/big
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# 64 KiB, sparse; 0xEE from 0x3000 to 0x30ff; "ABCD" at 0x1000; a ramp and
# "ABCD" at 0x4000; a few characters across the page boundary at 0x6000.
fresh() {
  rm -f "$mem" && truncate -s 64K "$mem"
  head -c 256 /dev/zero | tr '\0' '\356' | dd of="$mem" bs=1 seek=$((0x3000)) conv=notrunc status=none
  printf 'ABCD' | dd of="$mem" bs=1 seek=$((0x1000)) conv=notrunc status=none
  printf '\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x41\x42\x43\x44' |
    dd of="$mem" bs=1 seek=$((0x4000)) conv=notrunc status=none
  printf '\x7f\x20\x7e\x0a' | dd of="$mem" bs=1 seek=$((0x5ffe)) conv=notrunc status=none
}

# run FILE ARGS...: the tool on FILE; $out, $err and $rc hold what it did.
run() {
  local file=$1
  shift
  DEV_MEM=$file "${pp[@]}" "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

bytes() { xxd -p -s "$(($1))" -l "$2" "$mem" | tr -d '\n'; }

# BE hex string to the target's memory order, per unit of WIDTH bytes.
target_order() {
  local hex=$1 w=$2 outhex="" i unit
  if [ "$order" = big ]; then echo "$hex"; return; fi
  for ((i = 0; i < ${#hex}; i += 2 * w)); do
    unit=${hex:i:2*w}
    outhex+=$(echo "$unit" | sed -E 's/(..)/\1\n/g' | tac | tr -d '\n')
  done
  echo "$outhex"
}

# --- writes and fills: the bytes written, in the target's order, and the
# neighbours on both sides untouched (0xEE around 0x3000; 0 elsewhere).
fresh
# args | offset of the first byte written | bytes as BE units | unit width | neighbour byte
writes=(
  "w.b 3001 1234|0x3001|34|1|ee"
  "w.w 3004 beef|0x3004|beef|2|ee"
  "w.l 3008 11223344|0x3008|11223344|4|ee"
  "w 3010 aabbccdd|0x3010|aabbccdd|4|ee"
  "w.d 3018 0102030405060708|0x3018|0102030405060708|8|ee"
  "w.l 0x3024 ffffffffaabbccdd|0x3024|aabbccdd|4|ee"
  "f.w 3030 5a5b 3|0x3030|5a5b5a5b5a5b|2|ee"
  "f.d 3040 1122334455667788 2|0x3040|11223344556677881122334455667788|8|ee"
  "f.b ffe 5a 4|0xffe|5a5a5a5a|1|00"
  "f.l 1ffc 11223344 2|0x1ffc|1122334411223344|4|00"
)
for row in "${writes[@]}"; do
  IFS='|' read -r args off be w nb <<<"$row"
  n=$((${#be} / 2))
  before=$(bytes "$off - 1" 1)
  after=$(bytes "$off + $n" 1)
  # shellcheck disable=SC2086
  run "$mem" $args
  want=$(target_order "$be" "$w")
  got=$(bytes "$off" "$n")
  if [ "$rc" -eq 0 ] && [ -z "$out$err" ] && [ "$got" = "$want" ] &&
     [ "$(bytes "$off - 1" 1)" = "$before" ] && [ "$(bytes "$off + $n" 1)" = "$after" ] && [ "$before" = "$nb" ]; then
    pass
  else
    fail "$args: status $rc, bytes $got (want $want), around $(bytes "$off - 1" 1)/$(bytes "$off + $n" 1) [$out$err]"
  fi
done

# Above 4 GiB: the file offset is 64-bit also on a 32-bit target.
rm -f "$big" && truncate -s $((0x100010000)) "$big"
if [[ "$(basename "${pp[0]}")" == qemu-* && $(getconf LONG_BIT) -eq 64 && "$order" == big ]]; then
  # qemu-user itself cuts a 32-bit guest's mmap2 offset to 32 bits, so the
  # bytes land at 0x1000 there; what the tool asks for is checked instead.
  QEMU_STRACE=1 run "$big" w.l 100001000 cafef00d
  [ "$rc" -eq 0 ] && grep -q 'mmap2(NULL,4096,PROT_READ|PROT_WRITE,MAP_SHARED,[0-9]*,0x100001)' <<<"$err" &&
    pass || fail "write above 4 GiB: status $rc, no mmap2 of page 0x100001"
else
  run "$big" w.l 100001000 cafef00d
  got=$(xxd -p -s $((0x100001000)) -l 4 "$big")
  [ "$rc" -eq 0 ] && [ "$got" = "$(target_order cafef00d 4)" ] && [ "$(xxd -p -s $((0x1000)) -l 4 "$big")" = 00000000 ] &&
    pass || fail "write above 4 GiB: status $rc, bytes $got [$err]"
fi
run "$big" r.l 100001000 4
grep -q '^0000000100001000: cafef00d ' <<<"$out" && pass || fail "read above 4 GiB: $out [$err]"
rm -f "$big"

# --- reads: the hex column against od in the target's order, and the
# character column from the same bytes.
fresh
# args | first address shown | od start | od length | unit width | characters expected
reads=(
  "r.w 1001 4|0000000000001000|0x1000|4|2|ABCD"
  "r.l 4000 14|0000000000004000|0x4000|20|4|..\"3DUfw........ABCD"
  "r.d 4008 8|0000000000004000|0x4008|8|8|........"
  "r.b 5ffe 4|0000000000005ff0|0x5ffe|4|1|. ~."
  "r 4010 3|0000000000004010|0x4010|4|4|ABCD"
  "r.b fff 2|0000000000000ff0|0xfff|2|1|.A"
)
for row in "${reads[@]}"; do
  IFS='|' read -r args first off n w chars <<<"$row"
  # shellcheck disable=SC2086
  run "$mem" $args
  want=$(od -An -v -t "x$w" --endian="$order" -j "$((off))" -N "$n" "$mem" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  cols=$((16 / w * (2 * w + 1)))
  got=$(grep -E '^[0-9a-f]{16}: ' <<<"$out" | cut -c19-$((18 + cols)) | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  text=$(grep -E '^[0-9a-f]{16}: ' <<<"$out" | cut -c$((19 + cols))- | tr -d ' \n')
  if [ "$rc" -eq 0 ] && [ "$(grep -oE '^[0-9a-f]{16}' <<<"$out" | head -n 1)" = "$first" ] && [ "$got" = "$want" ] &&
     [ "$text" = "$(tr -d ' ' <<<"$chars")" ]; then
    pass
  else
    fail "$args: status $rc, units '$got' (want '$want'), characters '$text' (want '$chars')"; echo "$out"
  fi
done

# One dump whole: a newline before each line, one after the dump.
run "$mem" r.w 1001 4
if [ "$order" = big ]; then units="4142 4344 "; else units="4241 4443 "; fi
printf '\n0000000000001000: %s%30sABCD%12s\n' "$units" "" "" >"$tmp/want"
cmp -s "$tmp/out" "$tmp/want" && pass || { fail "r.w 1001 4 output differs"; diff <(cat -A "$tmp/want") <(cat -A "$tmp/out"); }

# --- nothing to do: a count or size of 0 maps nothing and succeeds
fresh
sum=$(md5sum <"$mem")
for args in "f.l 2000 ffffffff 0" "f.d fff8 1 0" "r.l 2000 0"; do
  # shellcheck disable=SC2086
  run "$mem" $args
  [ "$rc" -eq 0 ] && [ -z "$err" ] && [ "$(md5sum <"$mem")" = "$sum" ] && pass || fail "$args: status $rc [$out$err]"
done

# --- errors: exit status 255, the message, the file unchanged
# args (empty field for none; ~ for an empty argument) | stream | message
errors=(
  "|err|ERROR: too few argument!"
  "x 1 2|err|ERROR: unknown command x"
  "r.q 1 2|err|ERROR: unknown command r.q"
  "r 1000|err|ERROR: too many or few argument!"
  "w.l 1000 1 2|err|ERROR: too many or few argument!"
  "f.l 1002 0 1|out|ERROR: unaligned address: 0000000000001002"
  "w.w 1001 1|out|ERROR: unaligned address: 0000000000001001"
  "w.d 3004 1|out|ERROR: unaligned address: 0000000000003004"
  "w.l 10zz 1|err|ERROR: bad number '10zz'"
  "w.l 1000 xyz|err|ERROR: bad number 'xyz'"
  "w.l ~ 1|err|ERROR: bad number ''"
  "r.l 0x 4|err|ERROR: bad number '0x'"
  "r.l 1000 -4|err|ERROR: bad number '-4'"
  "f.l 1000 1 100000000|err|ERROR: bad number '100000000'"
  "r.l 1000 100000000|err|ERROR: bad number '100000000'"
  "w.l 10000000000000000 1|err|ERROR: bad number '10000000000000000'"
  "r.l 10000 4|err|ERROR: range 0000000000010000 + 4 ends beyond"
  "f.l fff0 0 8|err|ERROR: range 000000000000fff0 + 20 ends beyond"
  "r.b ffff 2|err|ERROR: range 000000000000ffff + 2 ends beyond"
  "f.l fffffffffffffff0 0 8|err|ERROR: range fffffffffffffff0 + 20 wraps"
  "r.b ffffffffffffffff 2|err|ERROR: range ffffffffffffffff + 2 wraps"
  "f.d 0 0 ffffffff|err|ERROR: range 0000000000000000 + 7fffffff8 "
)
fresh
sum=$(md5sum <"$mem")
for row in "${errors[@]}"; do
  IFS='|' read -r args stream msg <<<"$row"
  read -r -a argv <<<"$args"
  for i in "${!argv[@]}"; do [ "${argv[$i]}" = "~" ] && argv[i]=""; done
  run "$mem" "${argv[@]}"
  if [ "$stream" = out ]; then text=$out; else text=$err; fi
  if [ "$rc" -eq 255 ] && [[ "$text" == "$msg"* ]] && [ "$(md5sum <"$mem")" = "$sum" ]; then
    pass
  else
    fail "'$args': status $rc (want 255), $stream '$text' (want '$msg...')"
  fi
done
run "$tmp/none/mem" r.l 0 4
[ "$rc" -eq 255 ] && [ "$err" = "open '$tmp/none/mem' failed" ] && pass || fail "missing file: status $rc [$err]"

# --- help, as the command or the option; a bad command line gets it on
# standard error after its message
for h in help --help; do
  run "$mem" $h
  [ "$rc" -eq 0 ] && [ "$(wc -l <"$tmp/out")" -eq 16 ] && [ "$(head -n 1 "$tmp/out")" = "Usage:" ] &&
    [ "$(sed -n 2p "$tmp/out")" = "peekpoke r   [ addr ] [ size ]         - read physical memory, width is 4-byte" ] &&
    [ "$(sed -n 16p "$tmp/out")" = "peekpoke f.d [ addr ] [ data ] [ num ] - fill physical memory, width is 8-byte" ] &&
    pass || fail "$h: status $rc"
done
for args in "" "x 1 2" "r 1000" "w.l 10zz 1"; do
  read -r -a argv <<<"$args"
  run "$mem" "${argv[@]}"
  [ "$rc" -eq 255 ] && [ "$(sed -n 2p "$tmp/err")" = "Usage:" ] && [ "$(wc -l <"$tmp/err")" -eq 17 ] &&
    pass || fail "'$args': no usage on standard error [$err]"
done

# --- standard streams: a closed one must not become the memory file's
# descriptor, and output that cannot be written is an error, not a success.
fresh
sum=$(md5sum <"$mem")
DEV_MEM=$mem "${pp[@]}" r.b 0 2000 >&- 2>"$tmp/err"
rc=$?
[ "$rc" -eq 255 ] && [ "$(md5sum <"$mem")" = "$sum" ] && grep -q '^ERROR: cannot write to standard output' "$tmp/err" &&
  pass || fail "dump with standard output closed: status $rc, memory $(md5sum <"$mem") (was $sum) [$(cat "$tmp/err")]"
# Standard input closed: held too, the dump as with it open; closed with
# standard output, the dump is an error as above.
DEV_MEM=$mem "${pp[@]}" r.b 0 2000 >"$tmp/open" 2>"$tmp/err"
rc_open=$?
DEV_MEM=$mem "${pp[@]}" r.b 0 2000 <&- >"$tmp/out" 2>"$tmp/err"
rc=$?
[ "$rc_open" -eq 0 ] && [ "$rc" -eq 0 ] && [ -s "$tmp/open" ] && cmp -s "$tmp/open" "$tmp/out" && [ ! -s "$tmp/err" ] &&
  [ "$(md5sum <"$mem")" = "$sum" ] &&
  pass || fail "dump with standard input closed: status $rc (open: $rc_open), memory $(md5sum <"$mem") (was $sum)"
DEV_MEM=$mem "${pp[@]}" r.b 0 2000 <&- >&- 2>"$tmp/err"
rc=$?
[ "$rc" -eq 255 ] && [ "$(md5sum <"$mem")" = "$sum" ] && grep -q '^ERROR: cannot write to standard output' "$tmp/err" &&
  pass || fail "dump with standard input and output closed: status $rc, memory $(md5sum <"$mem") (was $sum) [$(cat "$tmp/err")]"
DEV_MEM=$mem "${pp[@]}" r.l 10000 4 >"$tmp/out" 2>&-
rc=$?
[ "$rc" -eq 255 ] && [ "$(md5sum <"$mem")" = "$sum" ] && [ ! -s "$tmp/out" ] &&
  pass || fail "range error with standard error closed: status $rc, memory $(md5sum <"$mem") (was $sum)"
for args in "r 0 10" "help"; do
  # shellcheck disable=SC2086
  DEV_MEM=$mem "${pp[@]}" $args >/dev/full 2>"$tmp/err"
  rc=$?
  [ "$rc" -eq 255 ] && grep -q '^ERROR: cannot write to standard output: No space left on device$' "$tmp/err" &&
    pass || fail "'$args' into a full device: status $rc [$(cat "$tmp/err")]"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
