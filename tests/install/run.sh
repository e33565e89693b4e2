#!/usr/bin/env bash
# The install and the Debian package, checked as a user would meet them:
#   1. cmake --install into a temporary prefix: the files in their places, the manual renders
#      without warnings, the installed program finds the installed catalogue and passes a
#      verified test on the simulated plug, the completion offers that catalogue's names;
#   2. cpack -G DEB: the file list and dependencies, and the program from dpkg -x;
#   3. with --dpkg-install (CI, as root): dpkg -i, the same verified test through the system's
#      catalogue, then dpkg --purge, so the machine is left as it was.
# Usage: tests/install/run.sh [--dpkg-install]
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
install_package=false
[ "${1:-}" = --dpkg-install ] && install_package=true

work=$(mktemp -d "${TMPDIR:-/tmp}/zavo-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check WHAT COMMAND...: runs COMMAND, says pass or FAIL
  local what=$1; shift
  if "$@"; then echo "pass  $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

# No run here may reach a port of this machine: every COMn it could name is a plug, COM9 (the
# sample catalogue's LOOP) one that answers, the others dead.
catalogue=  # what ZAVO_CATALOGUE names for run_zavo: nothing, so the search decides
run_zavo() { # run_zavo PROGRAM ARGS...: with a clean home, so no user catalogue interferes
  local env=(HOME="$work/home" XDG_CONFIG_HOME= ZAVO_CATALOGUE="$catalogue")
  for n in $(seq 1 20); do env+=("ZAVO_COM$n=loop:dead"); done
  env+=(ZAVO_COM9=loop)
  env "${env[@]}" "$@"
}
passes_smoke() { # passes_smoke PROGRAM: the sample's verified test on the plug, exit 0
  local err status=0
  err=$(run_zavo "$1" CFG=LOOP TEST=SMOKE 2>&1 >/dev/null) || status=$?
  # (the command substitution took the last line end's "\n")
  [ "$status" -eq 0 ] && [[ $err == *$'\r\nBYTES SEND=\t40960\r\nBYTES READ=\t40960\r\nBYTES WRONG=\t0\r' ]] ||
    { echo "exit $status: $err" | tail -5 >&2; return 1; }
}
uses_catalogue() { # uses_catalogue PROGRAM PATH: --help names PATH as the catalogue in use
  run_zavo "$1" --help | grep -qxF "Catalogue in use: $2"
}
manual_renders() { # no warning, no error
  local out
  out=$(groff -man -ww -z "$1" 2>&1) && [ -z "$out" ] || { echo "$out" >&2; return 1; }
}
completes_tests() { # the installed completion, run with the installed program
  local got
  got=$(HOME="$work/home" XDG_CONFIG_HOME= bash --norc --noprofile -c '
    source "$1"; COMP_LINE="zavo TEST="; COMP_POINT=${#COMP_LINE}; COMP_WORDS=("$2" TEST=)
    _zavo; printf "%s\n" "${COMPREPLY[@]}"' - "$1" "$2")
  [ "$got" = SMOKE ] || { echo "offered: $got" >&2; return 1; }
}
build_program() { # build_program DIR PREFIX
  mkdir -p "$1"
  { cmake -S "$source_dir" -B "$1" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$2" && cmake --build "$1" -j"$(nproc)" --target zavo; } \
    >"$1/build.log" 2>&1 || { cat "$1/build.log" >&2; exit 1; }
}

echo "== cmake --install into $work/prefix"
prefix=$work/prefix
build_program build-install "$prefix"
cmake --install build-install >/dev/null
(cd "$prefix" && find . -type f | sort)
for f in bin/zavo share/man/man1/zavo.1 etc/zavo/zavo.INI share/bash-completion/completions/zavo; do
  check "installed $f" test -f "$prefix/$f"
done
check "the manual renders without warnings" manual_renders "$prefix/share/man/man1/zavo.1"
check "the installed program finds the installed catalogue" \
  uses_catalogue "$prefix/bin/zavo" "$prefix/etc/zavo/zavo.INI"
check "the installed program passes a verified test on the plug" passes_smoke "$prefix/bin/zavo"
check "the completion offers the installed catalogue's tests" \
  completes_tests "$prefix/share/bash-completion/completions/zavo" "$prefix/bin/zavo"

echo "== cpack -G DEB"
build_program build-package /usr
rm -f build-package/zavo_*.deb  # one package: the one made now
(cd build-package && cpack -G DEB >cpack.log 2>&1) || { cat build-package/cpack.log >&2; exit 1; }
deb=$(ls build-package/zavo_*.deb)
echo "$deb"
dpkg-deb -c "$deb" | awk '{print $1, $6}'
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "the package depends on the C and C++ libraries" \
  bash -c '[[ $1 == *libc6* && $1 == *libstdc++6* && $1 == *libgcc-s1* ]]' - "$depends"
check "the system catalogue is a configuration file" \
  bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles | grep -qx /etc/zavo/zavo.INI' - "$deb"
extracted=$work/extracted
dpkg -x "$deb" "$extracted"
for f in usr/bin/zavo usr/share/man/man1/zavo.1 etc/zavo/zavo.INI usr/share/bash-completion/completions/zavo; do
  check "packaged $f" test -f "$extracted/$f"
done
catalogue=$extracted/etc/zavo/zavo.INI
check "the packaged program passes a verified test with its catalogue" \
  passes_smoke "$extracted/usr/bin/zavo"
catalogue=

if $install_package; then
  echo "== dpkg -i"
  if dpkg-query -W zavo >/dev/null 2>&1; then
    echo "FAIL  a zavo package is installed already: not replaced"; failures=$((failures + 1))
  else
    trap 'dpkg --purge zavo >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
    check "the installed package finds /etc/zavo/zavo.INI" uses_catalogue /usr/bin/zavo /etc/zavo/zavo.INI
    check "the installed package passes a verified test on the plug" passes_smoke /usr/bin/zavo
    check "man finds the manual" \
      bash -c 'test -f /usr/share/man/man1/zavo.1 && { ! command -v man >/dev/null || man -w zavo | grep -q zavo.1; }'
    dpkg --purge zavo >/dev/null
    check "dpkg --purge leaves nothing" bash -c '! test -e /usr/bin/zavo && ! test -e /etc/zavo'
  fi
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
