#!/bin/sh
# The unit's ExecStopPost= line, as systemd would run it, for each stop result: a clean stop
# runs nothing, every other result runs the clean-up with the daemon's socket.
# Usage: exec_stop_post_test.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/dest cmake --install "$build" --prefix /usr >/dev/null
unit=$tmp/dest/usr/lib/systemd/system/vover.service

line=$(sed -n 's/^ExecStopPost=//p' "$unit")
[ -n "$line" ] || { echo "no ExecStopPost= in $unit"; exit 1; }
# The line is /bin/sh -c '...'; systemd turns $$ into $ and would also expand % specifiers
# and backslash escapes, which the text must therefore not hold.
case "$line" in
  "/bin/sh -c '"*"'") ;;
  *) echo "unexpected ExecStopPost=: $line"; exit 1 ;;
esac
case "$line" in
  *%* | *\\*) echo "ExecStopPost= holds a specifier or an escape: $line"; exit 1 ;;
esac
script=$(printf '%s\n' "$line" | sed -e "s|^/bin/sh -c '||" -e "s|'\$||" -e 's/\$\$/$/g')

# The daemon's stand-in records how it was called.
cat >"$tmp/vover" <<'STUB'
#!/bin/sh
printf '%s\n' "$*" >>"$CALLS"
STUB
chmod 755 "$tmp/vover"
script=$(printf '%s\n' "$script" | sed "s|/usr/sbin/vover|$tmp/vover|g")

fail=0
# result (as systemd sets SERVICE_RESULT; "-" leaves it unset) and the expected calls.
while read -r result want; do
  calls=$tmp/calls.$result
  : >"$calls"
  if [ "$result" = - ]; then
    env -u SERVICE_RESULT CALLS="$calls" /bin/sh -c "$script"
  else
    SERVICE_RESULT=$result CALLS="$calls" /bin/sh -c "$script"
  fi
  got=$(cat "$calls")
  if [ "$want" = none ]; then want=""; else want="--cleanup --state-dir /var/lib/zelk --socket /run/zelk/vover.sock"; fi
  if [ "$got" != "$want" ]; then
    echo "SERVICE_RESULT=$result: ran '$got', want '$want'"
    fail=1
  fi
done <<'TABLE'
success none
exit-code cleanup
signal cleanup
core-dump cleanup
timeout cleanup
watchdog cleanup
start-limit-hit cleanup
resources cleanup
- cleanup
TABLE
exit $fail
