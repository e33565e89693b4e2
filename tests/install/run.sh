#!/usr/bin/env bash
# The install and the Debian package, checked as a user would meet them:
#   1. cmake --install --prefix into a temporary prefix other than the configured one: the files
#      in their places and none outside, the manual renders without warnings and its synopsis
#      breaks no keyword, the installed program finds the installed catalogue and passes a
#      verified test on the simulated plug, the completion offers that catalogue's names;
#   2. cpack -G DEB: the file list, the control fields and dependencies, the program stripped
#      and naming the package's version, and the program from dpkg -x;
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
  local env=(-u ZAVO_SYSCONFDIR HOME="$work/home" XDG_CONFIG_HOME= ZAVO_CATALOGUE="$catalogue")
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
manual_renders() { # no warning, no error (the manual gzipped)
  local out
  out=$(zcat "$1" | groff -man -ww -z 2>&1) && [ -z "$out" ] || { echo "$out" >&2; return 1; }
}
synopsis_unbroken() { # at 80 columns, as man shows it, no line of the SYNOPSIS ends in a hyphen
  local synopsis
  synopsis=$(zcat "$1" | groff -man -Tascii -rLL=78n -P-cbou 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p')
  [ -n "$synopsis" ] && ! grep -q -- '[A-Za-z]-$' <<<"$synopsis" || { echo "$synopsis" >&2; return 1; }
}
stripped() { # no symbol table, no debugging information
  ! readelf -S "$1" | grep -qE '\.(symtab|debug_info)\b' || { readelf -S "$1" | grep -E 'symtab|debug' >&2; return 1; }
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

echo "== the version, worked out at each build (cmake/Version.cmake) in a scratch repository"
repo=$work/repo
version_of() { # what the build writes for the program and for cpack, when the two agree
  cmake -DSOURCE_DIR="$repo" -DOUTPUT_DIR="$work/version" -DPROJECT_VERSION=1.2.3 \
    -DGIT_EXECUTABLE="$(command -v git)" -P "$source_dir/cmake/Version.cmake" || return 1
  local program package
  program=$(sed -n 's/^#define ZAVO_VERSION "\(.*\)"$/\1/p' "$work/version/ZavoVersion.h")
  package=$(sed -n 's/^set(ZAVO_BUILT_VERSION "\(.*\)")$/\1/p' "$work/version/ZavoVersion.cmake")
  [ "$program" = "$package" ] && echo "$program"
}
commit() { git -C "$repo" -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m "$1"; }
versions_follow_commits() {
  git init -q "$repo" && echo a >"$repo/file" && git -C "$repo" add file && commit first || return 1
  local first second again header_time
  first=$(version_of) && [ "$first" = "1.2.3+$(git -C "$repo" rev-parse --short HEAD)" ] || return 1
  header_time=$(stat -c %y "$work/version/ZavoVersion.h")
  again=$(version_of) && [ "$again" = "$first" ] || return 1
  # The same version leaves the header alone, so that nothing is rebuilt.
  [ "$(stat -c %y "$work/version/ZavoVersion.h")" = "$header_time" ] || return 1
  commit second
  second=$(version_of) && [ "$second" = "1.2.3+$(git -C "$repo" rev-parse --short HEAD)" ] &&
    [ "$second" != "$first" ] || return 1
  echo b >"$repo/file"
  [ "$(version_of)" = "$second.dirty" ] || return 1
  git -C "$repo" checkout -q file && git -C "$repo" tag v1.2.3
  [ "$(version_of)" = 1.2.3 ] || return 1
  rm -rf "$repo/.git"
  [ "$(version_of)" = 1.2.3 ]
}
if command -v git >/dev/null; then
  check "a commit changes the version without a new configure; a tree changed, a tag, no git" \
    versions_follow_commits
fi

echo "== cmake --install --prefix $work/prefix"
# Configured for one prefix, installed into another, as "cmake --install build --prefix
# ~/.local" does: nothing may go to the configured one.
prefix=$work/prefix configured=$work/configured
build_program build-install "$configured"
cmake --install build-install --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f | sort)
for f in bin/zavo share/man/man1/zavo.1.gz etc/zavo/zavo.INI share/bash-completion/completions/zavo \
    share/doc/zavo/copyright; do
  check "installed $f" test -f "$prefix/$f"
done
check "nothing installed outside the prefix" bash -c '! test -e "$1"' - "$configured"
check "the manual renders without warnings" manual_renders "$prefix/share/man/man1/zavo.1.gz"
check "the synopsis breaks no keyword at 80 columns" synopsis_unbroken "$prefix/share/man/man1/zavo.1.gz"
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
dpkg-deb -f "$deb" Package Version Maintainer Depends Recommends
depends=$(dpkg-deb -f "$deb" Depends)
check "the package depends on the C and C++ libraries" \
  bash -c '[[ $1 == *libc6* && $1 == *libstdc++6* && $1 == *libgcc-s1* ]]' - "$depends"
check "the package recommends bash-completion" \
  bash -c '[[ $(dpkg-deb -f "$1" Recommends) == *bash-completion* ]]' - "$deb"
check "the maintainer has an address and it is not on localhost" \
  bash -c '[[ $(dpkg-deb -f "$1" Maintainer) =~ ^[^@]+\ \<[^@\>]+@[^@\>]+\>$ && $(dpkg-deb -f "$1" Maintainer) != *@localhost* ]]' - "$deb"
check "the system catalogue is a configuration file" \
  bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles | grep -qx /etc/zavo/zavo.INI' - "$deb"
extracted=$work/extracted
dpkg -x "$deb" "$extracted"
for f in usr/bin/zavo usr/share/man/man1/zavo.1.gz etc/zavo/zavo.INI \
    usr/share/bash-completion/completions/zavo usr/share/doc/zavo/copyright; do
  check "packaged $f" test -f "$extracted/$f"
done
check "the manual is gzipped" gzip -t "$extracted/usr/share/man/man1/zavo.1.gz"
check "the copyright is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$extracted/usr/share/doc/zavo/copyright"
check "the packaged program is stripped" stripped "$extracted/usr/bin/zavo"
check "the packaged program's --version names the package's version" bash -c \
  '[ "$(dpkg-deb -f "$1" Version)" = "$2" ]' - "$deb" "$(run_zavo "$extracted/usr/bin/zavo" --version | sed -n 's/^zavo //p')"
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
      bash -c 'test -f /usr/share/man/man1/zavo.1.gz && { ! command -v man >/dev/null || man -w zavo | grep -q zavo.1.gz; }'
    dpkg --purge zavo >/dev/null
    check "dpkg --purge leaves nothing" bash -c '! test -e /usr/bin/zavo && ! test -e /etc/zavo'
  fi
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
