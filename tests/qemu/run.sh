#!/usr/bin/env bash
# Boots Debian's kernel under qemu (TCG, no guest network device) with an initramfs of the
# given suites and passes only when every suite reported exit status 0 and the guest reached
# its final marker. A hang, a panic or an overrun fails with the tail of the console.
# Usage: run.sh KERNEL_DIR WORK_DIR NAME=FILE...   (KERNEL_DIR as fetch_kernel.sh made it)
# Exit 77 (skipped) only when qemu-system-x86_64 is missing or TCG cannot start.
# VOVER_QEMU_TIMEOUT: seconds for the whole boot (default 780).
set -uo pipefail
kdir=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
limit=${VOVER_QEMU_TIMEOUT:-780}

skip() {
  echo "qemu: skipped: qemu-system-x86_64 cannot run here: $1"
  exit 77
}
qemu=$(command -v qemu-system-x86_64) || skip "not installed"
# An empty machine under TCG: starts the accelerator, answers the monitor's "quit", exits.
if ! probe=$(echo quit | timeout 60 "$qemu" -accel tcg -machine none -nodefaults -display none \
  -monitor stdio 2>&1 >/dev/null); then
  skip "TCG does not start: $(printf '%s' "$probe" | tr '\n' ' ' | cut -c1-300)"
fi

if [ ! -e "$kdir/.done" ] || [ ! -s "$kdir/vmlinuz" ]; then
  echo "qemu: no kernel in $kdir (fetch_kernel.sh failed or did not run)" >&2
  exit 1
fi
mkdir -p "$work"
initrd="$work/initramfs.cpio.gz"
log="$work/console.log"
names=()
for spec in "$@"; do names+=("${spec%%=*}"); done
suites=$(IFS=,; echo "${names[*]}")

t0=$(date +%s)
bash "$here/make_initramfs.sh" "$initrd" "$kdir" "$@" || { echo "qemu: initramfs build failed" >&2; exit 1; }
t1=$(date +%s)

timeout -s KILL "$limit" "$qemu" -accel tcg -smp 2 -m 1024 -nographic -no-reboot -nic none \
  -kernel "$kdir/vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet vover_suites=$suites" \
  </dev/null >"$log" 2>&1
qrc=$?
t2=$(date +%s)
# The serial console ends lines with CR LF.
sed -i 's/\r$//' "$log"

fail=0
failed=()
for n in "${names[@]}"; do
  line=$(grep -a -E "^vover-qemu: suite $n exit [0-9]+" "$log" | tail -n1)
  if [ -z "$line" ]; then
    echo "qemu: suite $n: no result"
    fail=1
  else
    echo "qemu: ${line#vover-qemu: }"
    case "$line" in
      "vover-qemu: suite $n exit 0 "*) ;;
      *) fail=1 failed+=("$n") ;;
    esac
  fi
done
# A case skipped in the guest means the guest is not what the suites expect.
if grep -a -q '^\[  SKIPPED \]' "$log"; then
  echo "qemu: cases were skipped in the guest:"
  grep -a '^\[  SKIPPED \] [A-Za-z]' "$log" | sort -u
  fail=1
fi
done_marker=1
if ! grep -a -q '^vover-qemu: done' "$log"; then
  if [ $qrc -eq 137 ]; then
    echo "qemu: the guest did not finish within ${limit} s"
  else
    echo "qemu: the guest stopped before its final marker (qemu exit $qrc)"
  fi
  fail=1 done_marker=0
fi
echo "qemu: initramfs $((t1 - t0)) s, boot and suites $((t2 - t1)) s; console: $log"
[ $fail -eq 0 ] && exit 0
for n in "${failed[@]}"; do
  echo "---- suite $n (last 150 lines) ----"
  sed -n "/^vover-qemu: suite $n start/,/^vover-qemu: suite $n exit/p" "$log" | tail -n 150
done
if [ $done_marker -eq 0 ]; then
  echo "---- console (last 200 lines) ----"
  tail -n 200 "$log"
fi
exit 1
