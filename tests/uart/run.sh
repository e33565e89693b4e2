#!/usr/bin/env bash
# ./dev uart: runs zavo against real Linux serial drivers, the 8250 (QEMU's 16550A) and
# ftdi_sio (QEMU's FT232B USB adapter), in one boot of a small QEMU guest, and prints a table
# of the cases in tests/uart/cases with what each expected and got.
#   tests/uart/run.sh BUILD_DIR   BUILD_DIR holds zavo and zavo_uart_host, built
# ZAVO_UART_CASES=REGEX runs only the cases whose name matches.
# The guest's ports reach only unix sockets and files in build-uart/: no host serial device.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: tests/uart/run.sh BUILD_DIR}
work=build-uart
kernel=$work/kernel
root=$work/root
run=$work/run
qemu_seconds=${ZAVO_UART_SECONDS:-480}  # the whole guest; each case has its own 40 s in it

# The Debian kernel, downloaded and unpacked once (not installed): vmlinuz and the modules
# that QEMU's USB serial adapter needs. The 8250 driver is built in.
usb_modules=(common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio)
fetch_kernel() {
  [ -f "$kernel/vmlinuz" ] && return 0
  local package
  package=$({ apt-cache depends linux-image-amd64 2>/dev/null || true; } |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
  if [ -z "$package" ]; then
    apt-get update -qq
    package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1)
  fi
  [ -n "$package" ] || { echo "apt-cache names no kernel for linux-image-amd64" >&2; exit 1; }
  echo "fetching the guest kernel: $package" >&2
  rm -rf "$kernel.tmp" && mkdir -p "$kernel.tmp/x"
  if ! (cd "$kernel.tmp" && apt-get download -qq "$package" 2>download.log); then
    cat "$kernel.tmp/download.log" >&2
    exit 1
  fi
  dpkg-deb -x "$kernel.tmp"/*.deb "$kernel.tmp/x"
  mkdir -p "$kernel.tmp/modules"
  cp "$kernel.tmp"/x/boot/vmlinuz-* "$kernel.tmp/vmlinuz"
  local m found
  for m in "${usb_modules[@]}"; do
    found=$(find "$kernel.tmp"/x/lib/modules/*/kernel/drivers/usb -path "*/$m.ko*" | head -1)
    [ -n "$found" ] || { echo "no module $m in $package" >&2; exit 1; }
    # busybox's insmod takes only plain modules.
    case $found in
      *.xz) xz -dc "$found" ;;
      *.zst) zstd -dc "$found" ;;
      *) cat "$found" ;;
    esac >"$kernel.tmp/modules/$(basename "$m").ko"
  done
  echo "$package" >"$kernel.tmp/package"
  rm -rf "$kernel.tmp/x" "$kernel.tmp"/*.deb "$kernel.tmp/download.log" "$kernel"
  mv "$kernel.tmp" "$kernel"
}

# The table: one row for each case and driver, in the order of the file.
declare -a C_NAME C_DRIVER C_HOW C_ARGS C_EXPECT C_NOTE
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }
read_cases() {
  local name drivers how args expect note d
  while IFS='|' read -r name drivers how args expect note; do
    name=$(trim "$name")
    [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
    [[ $name =~ ${ZAVO_UART_CASES:-.} ]] || continue
    for d in $drivers; do
      C_NAME+=("$name") C_DRIVER+=("$d") C_HOW+=("$(trim "$how")") C_ARGS+=("$(trim "$args")")
      C_EXPECT+=("$(trim "$expect")") C_NOTE+=("$(trim "${note:-}")")
    done
  done <tests/uart/cases
}

device_of() { # DRIVER -> "DEVICE LINE LOOP"
  case $1 in
    16550A) echo "/dev/ttyS1 S1 off" ;;
    loop) echo "/dev/ttyS1 S1 on" ;;
    FTDI) echo "/dev/ttyUSB0 U0 off" ;;
    PCI) echo "/dev/ttyS4 - off" ;;  # and ttyS5, its far end: no host line to flush
    *) echo "unknown driver $1" >&2; exit 1 ;;
  esac
}

assemble() {
  rm -rf "$root" && mkdir -p "$root"/{bin,mod,proc,sys,dev,tmp}
  cp "$(command -v busybox)" "$root/bin/busybox"
  local a
  for a in sh mount insmod sleep usleep cat timeout kill stty md5sum wc tar grep cmp poweroff echo; do
    ln -s busybox "$root/bin/$a"
  done
  cp "$build/zavo" "$root/bin/zavo"
  cp "$build/zavo_tests" "$root/bin/zavo_tests"  # for the device contract on real drivers
  # The programs as built, with the libraries they were linked against.
  local lib
  for lib in $({ ldd "$build/zavo"; ldd "$build/zavo_tests"; } | grep -o '/[^ ]*' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  cc -static -O2 -Wall -o "$root/bin/uartctl" tests/uart/uartctl.c
  cp "$kernel"/modules/*.ko "$root/mod/"
  cp tests/uart/init.sh "$root/init"
  chmod +x "$root/init"
  local i dev line loop
  for i in "${!C_NAME[@]}"; do
    [ "${C_HOW[$i]}" = skip ] && continue
    read -r dev line loop <<<"$(device_of "${C_DRIVER[$i]}")"
    echo "$i|$dev|$line|$loop|${C_HOW[$i]}|${C_ARGS[$i]}"
  done >"$root/cases"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$work/initrd.gz"
}

host_pid='' qemu_pid=''
stop_helpers() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
}

boot() {
  rm -rf "$run" && mkdir -p "$run/results"
  trap stop_helpers EXIT
  "$build/zavo_uart_host" --line "S1=$run/s1.sock" --line "U0=$run/u0.sock" \
    --control "$run/ctl.sock" --monitor "$run/mon.sock" >"$run/host.out" 2>"$run/host.log" &
  host_pid=$!
  local n=0
  until grep -q ready "$run/host.out" 2>/dev/null; do
    n=$((n + 1)); [ $n -lt 100 ] || { echo "zavo_uart_host did not start" >&2; exit 1; }
    sleep 0.05
  done
  # ttyS0: the guest console; ttyS1: the 16550A under test; ttyS2: control; ttyS3: results;
  # ttyS4 and ttyS5: two PCI 16550As whose chardevs are the two ends of one socket, a
  # null-modem's data lines (the kernel's 8250.nr_uarts makes room for them past the four ISA
  # ports).
  # The sockets reconnect, so that an echo that went away can come back.
  local status=0
  timeout -k 10 "$qemu_seconds" qemu-system-x86_64 -accel tcg -smp 1 -m 512M \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$kernel/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 8250.nr_uarts=8" \
    -chardev file,id=con,path="$run/console.log" -serial chardev:con \
    -chardev socket,id=s1,path="$run/s1.sock",reconnect=1 -serial chardev:s1 \
    -chardev socket,id=ctl,path="$run/ctl.sock" -serial chardev:ctl \
    -chardev file,id=res,path="$run/results.tar" -serial chardev:res \
    -chardev socket,id=p1,path="$run/pair.sock",server=on,wait=off \
    -chardev socket,id=p2,path="$run/pair.sock" \
    -device pci-serial-2x,id=pair,chardev1=p1,chardev2=p2 \
    -device qemu-xhci,id=xhci \
    -chardev socket,id=u0,path="$run/u0.sock",reconnect=1 \
    -device usb-serial,id=usb0,chardev=u0,always-plugged=on \
    -monitor unix:"$run/mon.sock",server=on,wait=off \
    </dev/null >"$run/qemu.log" 2>&1 &
  qemu_pid=$!
  wait "$qemu_pid" || status=$?
  qemu_pid=''
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=''
  case $status in 124 | 137) echo "the guest did not finish within $qemu_seconds s" >&2 ;; esac
  # One small archive a case, one after another; an unfinished last one is left out.
  tar -xif "$run/results.tar" -C "$run/results" 2>/dev/null || true
}

# Compares one row's results with its expectations: sets GOT and RESULT.
reports_of() { # the exact report lines, one "SEND READ WRONG" line each (WRONG "-" unverified)
  { grep -zaoP '\r\nBYTES SEND=\t\d+\r\nBYTES READ=\t\d+\r\n(BYTES WRONG=\t\d+\r\n)?' "$1" 2>/dev/null || true; } |
    tr '\0\r\n\t' '\n   ' |
    sed -n 's/.*BYTES SEND= \([0-9]*\) *BYTES READ= \([0-9]*\) *\(BYTES WRONG= \([0-9]*\)\)\{0,1\}.*/\1 \2 -\4/p' |
    sed 's/-\([0-9]\)/\1/'
}
count_matches() { # count_matches EXPECTED GOT: a number, * or <N
  case $1 in
    '*') return 0 ;;
    '<'*) [ "$2" -lt "${1#<}" ] ;;
    *) [ "$1" = "$2" ] ;;
  esac
}
# The table a run of several ports, a pair or a sweep ends with: one "CELL|CELL|..." line a row,
# without its head (columns are two spaces apart or more; no cell holds two spaces).
table_of() {
  tr -d '\r' <"$1" | sed -n '/^\(SWEEP\|SUMMARY\)=/,/^$/p' | sed '1,2d;/^$/d' | sed 's/   */|/g'
}
# rows=FROM-TO:DRIVER:VERDICT: each sweep row of a rate from FROM to TO has a DRIVER cell that
# says DRIVER ("_" for a space) before any ", runs at N", and a verdict of that first word; at
# least one row is in the range.
rows_match() { # rows_match CHECK TABLE
  local want=${1#rows=} from to driver verdict
  from=${want%%-*} want=${want#*-}
  to=${want%%:*} want=${want#*:}
  driver=${want%%:*} verdict=${want#*:}
  driver=${driver//_/ }
  awk -F'|' -v from="$from" -v to="$to" -v driver="$driver" -v verdict="$verdict" '
    { rate = $1; sub(/^BAUD=/, "", rate); rate += 0 }
    rate >= from && rate <= to {
      seen++
      v = $NF; sub(/:.*/, "", v)
      d = $3; sub(/, runs at .*/, "", d)
      if (d != driver || v != verdict) bad++
    }
    END { exit !(seen > 0 && bad == 0) }' <<<"$2"
}
# report=KIND:N: the result file is a version 2 document of that kind with N port entries.
report_of() { # report_of FILE: "KIND:N", or what is wrong with the file
  [ -f "$1" ] || { echo none; return; }
  /usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print("%s:%d" % (d["kind"], len(d["ports"])) if d.get("format_version") == 2 else "version=%s" % d.get("format_version"))
' "$1" 2>/dev/null || echo unreadable
}

check() {
  local i=$1 d="$run/results/$1"
  GOT='' RESULT=pass
  if [ ! -f "$d/rc" ]; then GOT='no result'; RESULT=FAIL; return; fi
  local rc reports n table=''
  rc=$(cat "$d/rc")
  reports=$(reports_of "$d/err")
  n=$(printf '%s' "$reports" | grep -c . || true)
  local -a e got
  read -ra e <<<"${C_EXPECT[$i]}"
  GOT=$rc
  [ "$rc" = "${e[0]}" ] || RESULT=FAIL
  local checks_from
  if [ "${e[1]}" = none ]; then
    [ "$n" -eq 0 ] || RESULT=FAIL
    [ "$n" -eq 0 ] && GOT+=" none" || GOT+=" $n reports"
    checks_from=2
  elif [ "${e[1]}" = table ]; then
    # Several ports or steps: each one's report, then the table, which the checks read.
    table=$(table_of "$d/err")
    GOT+=" table"
    checks_from=2
  else
    checks_from=4
    if [ "$n" -ne 1 ]; then
      GOT+=" $n reports"
      RESULT=FAIL
    else
      read -ra got <<<"$reports"
      GOT+=" ${got[0]} ${got[1]} ${got[2]}"
      local k
      for k in 0 1 2; do count_matches "${e[$((k + 1))]}" "${got[$k]}" || RESULT=FAIL; done
    fi
  fi
  local extra=$d/extra t value has_err=''
  for ((t = checks_from; t < ${#e[@]}; t++)); do
    case ${e[$t]} in
      err=*)
        has_err=1
        value="${e[*]:$t}"
        value=${value#err=}
        value=${value//\\t/$'\t'}  # the report's tabs, which the table's columns cannot hold
        if grep -aqF "$value" "$d/err"; then GOT+=" err=$value"; else RESULT=FAIL; fi
        break
        ;;
      out=empty)
        if grep -q '^out=0 ' "$extra"; then GOT+=" out=empty"; else RESULT=FAIL; GOT+=" $(grep '^out=' "$extra" | cut -c1-12)"; fi
        ;;
      out=feed)
        if grep -q "^out=1000 $("$build/zavo_uart_host" --pattern 1000 | md5sum | cut -d' ' -f1)" "$extra"; then
          GOT+=" out=feed"
        else
          RESULT=FAIL; GOT+=" $(grep '^out=' "$extra" | cut -c1-12)"
        fi
        ;;
      passed=*)
        value="passed=$(grep -ac '^\[       OK \]' "$d/err")"
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      baud=*)
        # The rate announced, which the program reads back from the driver.
        value="baud=$(grep -a '^Baud:' "$d/err" | head -1 | tr -dc '0-9')"
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      rate=* | bits=* | termios=* | modem=* | crtscts=* | lowlat=* | lowlat-during=* | timer-during=*)
        value=$(grep "^${e[$t]%%=*}=" "$extra" | head -1 || true)  # a row may lack it: that fails the row, not the table
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      table=*)
        value="table=$(printf '%s' "$table" | grep -c . || true)"
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      verdicts=*)
        value="verdicts=$(printf '%s\n' "$table" | awk -F'|' 'NF { v = $NF; sub(/:.*/, "", v); printf "%s%s", n++ ? "," : "", v }')"
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      rows=*)
        if rows_match "${e[$t]}" "$table"; then GOT+=" ${e[$t]}"; else RESULT=FAIL; GOT+=" ${e[$t]%%:*}:differ"; fi
        ;;
      report=*)
        value="report=$(report_of "$d/report.json")"
        GOT+=" $value"
        [ "$value" = "${e[$t]}" ] || RESULT=FAIL
        ;;
      *) echo "unknown check ${e[$t]} in row $i" >&2; RESULT=FAIL ;;
    esac
  done
  # Without err=, nothing may follow the report (a table's run ends with the table): a message
  # there is a finding.
  if [ -z "$has_err" ] && [ "$n" -ge 1 ] && [ "${e[1]}" != table ] && ! grep -zqP 'BYTES (READ|WRONG)=\t\d+\r\n\z' "$d/err"; then
    RESULT=FAIL
    GOT+=" +$(tail -c 200 "$d/err" | tr -d '\r' | tail -1 | cut -c1-40)"
  fi
}

main() {
  read_cases
  fetch_kernel
  assemble
  local started=$SECONDS
  boot
  local i fails=0 passes=0 skips=0 secs result
  printf '%-22s %-7s %-7s %-40s %-40s %6s  %s\n' case driver how expected got seconds result
  for i in "${!C_NAME[@]}"; do
    if [ "${C_HOW[$i]}" = skip ]; then
      skips=$((skips + 1))
      printf '%-22s %-7s %-7s %-40s %-40s %6s  %s\n' "${C_NAME[$i]}" "${C_DRIVER[$i]}" skip - - - \
        "skipped: ${C_NOTE[$i]}"
      continue
    fi
    check "$i"
    secs=-
    [ -f "$run/results/$i/ms" ] && secs=$(awk '{printf "%.1f", $1 / 1000}' "$run/results/$i/ms")
    result=$RESULT
    [ "$RESULT" = pass ] && [ -n "${C_NOTE[$i]}" ] && result="pass, ${C_NOTE[$i]}"
    [ "$RESULT" = pass ] && passes=$((passes + 1)) || fails=$((fails + 1))
    printf '%-22s %-7s %-7s %-40s %-40s %6s  %s\n' "${C_NAME[$i]}" "${C_DRIVER[$i]}" "${C_HOW[$i]}" \
      "${C_EXPECT[$i]}" "$GOT" "$secs" "$result"
  done
  echo "guest: $((SECONDS - started)) s, boot included (logs: $run/)"
  echo "uart: $passes passed, $fails failed, $skips skipped"
  [ $fails -eq 0 ]
}

main
