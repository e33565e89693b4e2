#!/usr/bin/env bash
# Runs one command (wine, wineserver, a test) where Wine cannot reach this machine's serial
# ports: Wine maps COMn to /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* by itself, and /dev/ttyS0
# may be the machine's console. The command runs in a private mount namespace whose /dev holds
# only null, zero, full, random, urandom, tty, ptmx and the host's pts; every comN link of the
# prefix is removed, and only the ports named here are linked, each to a pseudo-terminal.
#
#   wine-sandbox.sh [--com N=/dev/pts/M]... -- COMMAND [ARGS...]
#   wine-sandbox.sh --check-dev DIR     exits 1 when DIR holds a serial device node
#
# WINEPREFIX must name the private prefix (created on first use). Needs root (unshare --mount).
set -euo pipefail

Self=$(readlink -f "$0")

# Serial devices that Wine would map to COM ports.
serial_nodes() { # DIR
  find "$1" -maxdepth 1 \( -name 'ttyS*' -o -name 'ttyUSB*' -o -name 'ttyACM*' \) -print
}

refuse() {
  echo "wine-sandbox: $*" >&2
  exit 1
}

if [ "${1:-}" = --check-dev ]; then
  [ -z "$(serial_nodes "$2")" ]
  exit
fi

Links=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case "$1" in
    --com)
      [[ "${2:-}" =~ ^([0-9]+)=(/dev/pts/[0-9]+)$ ]] || refuse "--com wants N=/dev/pts/M, not '${2:-}'"
      Links+=("$2")
      shift 2
      ;;
    *) refuse "unknown option '$1'" ;;
  esac
done
[ "${1:-}" = -- ] || refuse "usage: wine-sandbox.sh [--com N=/dev/pts/M]... -- COMMAND [ARGS...]"
shift
[ $# -gt 0 ] || refuse "no command given"
[ -n "${WINEPREFIX:-}" ] || refuse "WINEPREFIX is not set"
case "$WINEPREFIX" in /*) ;; *) refuse "WINEPREFIX must be an absolute path" ;; esac

if [ "${ZAVO_WINE_SANDBOX:-}" != inside ]; then
  [ "$(id -u)" -eq 0 ] || refuse "needs root for a private mount namespace"
  exec env ZAVO_WINE_SANDBOX=inside unshare --mount --propagation private -- "$Self" \
    $(for L in "${Links[@]}"; do printf -- '--com %s ' "$L"; done) -- "$@"
fi

# ---- Inside the namespace: a fresh /dev --------------------------------------------------------
Stage=$(mktemp -d /tmp/zavo-dev-XXXXXX)
mount -t tmpfs -o mode=755,nosuid tmpfs "$Stage"
for Node in null zero full random urandom tty ptmx; do
  touch "$Stage/$Node"
  mount --bind "/dev/$Node" "$Stage/$Node"
done
mkdir "$Stage/pts" "$Stage/shm"
mount --bind /dev/pts "$Stage/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$Stage/shm"
ln -s /proc/self/fd "$Stage/fd"
ln -s /proc/self/fd/0 "$Stage/stdin"
ln -s /proc/self/fd/1 "$Stage/stdout"
ln -s /proc/self/fd/2 "$Stage/stderr"
mount --move "$Stage" /dev
rmdir "$Stage"

[ -z "$(serial_nodes /dev)" ] || refuse "serial device nodes are visible: $(serial_nodes /dev | tr '\n' ' ')"
[ ! -e /dev/ttyS0 ] || refuse "/dev/ttyS0 is visible"

# ---- The Wine server, started here so that it only ever sees this /dev ---------------------------
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
Log="$WINEPREFIX/../wine-boot.log"
wineserver -p >>"$Log" 2>&1 || true  # fails when a server runs already: checked below
wineboot >>"$Log" 2>&1 || refuse "wineboot failed; see $Log"

# A server started elsewhere (outside any sandbox) would see the host's /dev: refuse to use it.
# The server works in a directory named after the prefix's device and inode.
Server="server-$(stat -c '%D' "$WINEPREFIX" | sed 's/^0*//')-$(printf '%x' "$(stat -c '%i' "$WINEPREFIX")")"
Found=0
for P in /proc/[0-9]*; do
  Cwd=$(readlink "$P/cwd" 2>/dev/null) || continue
  [ "${Cwd##*/}" = "$Server" ] || continue
  [ -z "$(serial_nodes "$P/root/dev" 2>/dev/null)" ] || refuse "the Wine server ${P#/proc/} sees serial devices"
  Found=1
done
[ "$Found" = 1 ] || refuse "found no Wine server for $WINEPREFIX"

# Wine re-creates its comN links from the devices it sees when its server starts; none may stay.
Dos="$WINEPREFIX/dosdevices"
find "$Dos" -maxdepth 1 -iname 'com[0-9]*' -exec rm -f {} +
for L in "${Links[@]}"; do
  ln -s "${L#*=}" "$Dos/com${L%%=*}"
done

exec "$@"
