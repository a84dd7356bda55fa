#!/bin/sh
# The package's maintainer scripts, for each way dpkg calls them: which systemctl commands they
# run (never enable or start) with and without a running systemd, and what a purge removes.
# They run in a private mount namespace where /run, /var/lib and /etc/systemd are scratch
# folders, with a systemctl on PATH that records its calls and fails.
# Usage: maint_scripts_test.sh DEB_DIR
set -eu
if [ "${VOVER_IN_NS:-}" != 1 ]; then
  deb=$(find "$1" -maxdepth 1 -name 'vover_*.deb')
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dpkg-deb -e "$deb" "$tmp/control"
  VOVER_IN_NS=1 unshare -m --propagation private /bin/sh "$0" "$tmp"
  exit $?
fi

tmp=$1
for d in /run /var/lib /etc/systemd; do mount -t tmpfs tmpfs "$d"; done
mkdir -p "$tmp/bin"
cat >"$tmp/bin/systemctl" <<'STUB'
#!/bin/sh
printf '%s\n' "$*" >>"$CALLS"
exit 1
STUB
chmod 755 "$tmp/bin/systemctl"
export PATH="$tmp/bin:$PATH"

fail=0
# systemd (running or not), DPKG_ROOT (- for none), script, arguments, expected calls (; between
# calls, - for none).
while IFS='	' read -r systemd root script args want; do
  if [ "$systemd" = running ]; then mkdir -p /run/systemd/system; else rm -rf /run/systemd; fi
  mkdir -p /var/lib/zelk /etc/systemd/system/multi-user.target.wants
  echo '{}' >/var/lib/zelk/vover.state
  ln -sf /usr/lib/systemd/system/vover.service /etc/systemd/system/multi-user.target.wants/vover.service
  export CALLS="$tmp/calls"
  : >"$CALLS"
  if [ "$root" = - ]; then unset DPKG_ROOT; else export DPKG_ROOT="$root"; fi
  # shellcheck disable=SC2086 # the arguments are words
  if ! sh "$tmp/control/$script" $args; then
    echo "$script $args ($systemd): failed"
    fail=1
  fi
  got=$(tr '\n' ';' <"$CALLS" | sed 's/;$//')
  [ -n "$got" ] || got=-
  if [ "$got" != "$want" ]; then
    echo "$script $args (systemd $systemd, DPKG_ROOT $root): ran '$got', want '$want'"
    fail=1
  fi
  if [ "$script $args" = "postrm purge" ] && [ "$root" = - ]; then
    [ ! -e /var/lib/zelk ] || { echo "purge ($systemd) left /var/lib/zelk"; fail=1; }
    [ ! -L /etc/systemd/system/multi-user.target.wants/vover.service ] ||
      { echo "purge ($systemd) left the enablement link"; fail=1; }
  elif [ ! -e /var/lib/zelk/vover.state ]; then
    echo "$script $args ($systemd): removed the state file"
    fail=1
  fi
done <<'TABLE'
running	-	postinst	configure	daemon-reload
running	-	postinst	configure 0.1.1	daemon-reload;try-restart vover.service
running	-	postinst	abort-upgrade 0.1.3	-
running	-	prerm	remove	stop vover.service
running	-	prerm	upgrade 0.1.3	-
running	-	postrm	remove	daemon-reload
running	-	postrm	purge	daemon-reload
running	-	postrm	upgrade 0.1.3	-
stopped	-	postinst	configure	-
stopped	-	postinst	configure 0.1.1	-
stopped	-	prerm	remove	-
stopped	-	postrm	remove	-
stopped	-	postrm	purge	-
running	/run/scratch	postinst	configure 0.1.1	-
running	/run/scratch	prerm	remove	-
running	/run/scratch	postrm	purge	-
TABLE
exit $fail
