#!/usr/bin/env bash
# Tests the Wine sandbox itself: no serial device is visible inside it, stale COM links go, and
# only the asked-for port is linked, to the pty asked for.
#   wine-sandbox-test.sh PTY_ECHO     (PTY_ECHO: the built zavo_pty_echo; WINEPREFIX set)
set -uo pipefail
Here=$(dirname "$(readlink -f "$0")")
Sandbox="$Here/wine-sandbox.sh"
PtyEcho=$1
Failures=0

check() { # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    Failures=$((Failures + 1))
  fi
}

Tmp=$(mktemp -d)
trap 'rm -rf "$Tmp"' EXIT
touch "$Tmp/ttyUSB0"
"$Sandbox" --check-dev "$Tmp"
check "a ttyUSB node is found" 1 $?
rm "$Tmp/ttyUSB0"
"$Sandbox" --check-dev "$Tmp"
check "an empty directory passes" 0 $?

Listing=$("$Sandbox" -- sh -c 'ls /dev | tr "\n" " "; test -e /dev/ttyS0 && echo ttyS0-visible')
check "/dev holds only what Wine needs" "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero " "$Listing"

# A link left from another run (even to the console) is gone; only COM5 is linked, to our pty.
ln -sfn /dev/ttyS0 "$WINEPREFIX/dosdevices/com3"
Links=$("$PtyEcho" --no-echo -- "$Sandbox" --com 5={} -- sh -c \
  'cd "$WINEPREFIX/dosdevices" && for L in com*; do printf "%s>%s " "$L" "$(readlink "$L")"; done; echo "{}"')
Pty=${Links##* }
check "only com5 is linked, to the pty" "com5>$Pty $Pty" "$Links"
check "the pty is one of /dev/pts" "/dev/pts/" "$(echo "$Pty" | grep -o '^/dev/pts/')"

"$Sandbox" --com 5=/dev/ttyS0 -- true 2>/dev/null
check "a COM port cannot be linked to a serial device" 1 $?
env -u WINEPREFIX "$Sandbox" -- true 2>/dev/null
check "WINEPREFIX is required" 1 $?

[ "$Failures" -eq 0 ] && echo "wine sandbox: all checks passed"
exit $((Failures > 0))
