#!/bin/sh
# /init of the ./dev uart guest: runs every case of /cases in order, each under a timeout, and
# sends each one's results to the host as a small tar archive on ttyS3 (a file there).
#   /cases: ID|DEVICE|LINE|LOOP|HOW|ARGS  (LINE: the host's name for the far end of DEVICE;
#           LOOP: on or off, the UART's internal loop-back for a ttyS port; the other ports
#           that ARGS name start with it off)
# The host's zavo_uart_host answers the control commands on ttyS2 (uartctl ctl).
export PATH=/bin
set -f  # the cases' arguments are words, never patterns (/DEF)
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /res

# The results port must pass bytes unchanged.
stty -F /dev/ttyS3 raw -echo -opost
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /mod/$m.ko || echo "insmod $m failed"
done

CASE_SECONDS=40

now_ms() { # milliseconds since boot
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 1${up#*.} * 10 - 1000))  # the 1 keeps "08" from reading as octal
}

wait_for() { # wait_for SECONDS COMMAND...: until COMMAND succeeds
  n=$(($1 * 20)); shift
  while ! "$@" 2>/dev/null; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    usleep 50000
  done
}

announced() { grep -q 'RXBUFF=' "$1"; }

# zavo in the background with the port as COM1 (no catalogue: the port is COM1). The launcher
# gives back SIGINT, which a shell without job control ignores for background commands.
start() { # start OUT ERR ARGS...
  out=$1 err=$2; shift 2
  ZAVO_COM1=$dev uartctl exec timeout ${seconds:-$CASE_SECONDS} zavo "$@" </dev/null >"$out" 2>"$err" &
  pid=$!
}

finish() { # finish PID: wait for it and set rc
  wait "$1"
  rc=$?
}

run_case() {
  d=/res/$id
  mkdir -p "$d"
  case $dev in
    /dev/ttyS*) uartctl loop "$dev" "$loop" ;;
  esac
  wait_for 10 test -e "$dev" || echo "$dev missing" >"$d/note"
  # Nothing of the last case may reach this one: neither what the host still holds nor what
  # is on its way in.
  [ "$line" = - ] || uartctl ctl flush "$line" >/dev/null
  uartctl drain "$dev" >"$d/drained"
  for a in $args; do  # the other ports a run of several names
    case $a in
      "$dev") ;;
      /dev/ttyS*) uartctl loop "$a" off && uartctl drain "$a" >>"$d/drained" ;;
      /dev/*) uartctl drain "$a" >>"$d/drained" ;;
    esac
  done
  rm -f /tmp/report.json
  t0=$(now_ms)
  set -- $args
  case $how in
    run)
      start /tmp/out "$d/err" "$@"
      finish $pid
      ;;
    long) # a sweep: a run at every step, each with its own open
      seconds=150
      start /tmp/out "$d/err" "$@"
      finish $pid
      seconds=''
      ;;
    read)
      start /tmp/out "$d/err" "$@"
      wait_for 10 announced "$d/err" && uartctl ctl feed "$line" 1000 >"$d/extra"
      finish $pid
      ;;
    sigint)
      start /tmp/out "$d/err" "$@"
      wait_for 10 announced "$d/err" && sleep 1
      kill -INT $pid
      finish $pid
      ;;
    busy) # a second run while a fill holds the port: the case is the second
      start /tmp/first.out "$d/first.err" BAUD=115200 SEND=0x55 ERR
      first=$pid
      wait_for 10 announced "$d/first.err"
      start /tmp/out "$d/err" "$@"
      finish $pid
      kill -INT $first
      wait $first
      ;;
    flock)
      uartctl flock "$dev" $CASE_SECONDS >/tmp/flock &
      holder=$!
      wait_for 5 grep -q locked /tmp/flock
      start /tmp/out "$d/err" "$@"
      finish $pid
      kill $holder
      wait $holder
      ;;
    restore | sigrestore) # a known cooked state before, the same dump before and after the run
      stty -F "$dev" sane 9600
      uartctl dump "$dev" >"$d/before"
      uartctl lowlat "$dev" >"$d/lowlat.before" 2>&1
      start /tmp/out "$d/err" "$@"
      if [ "$how" = sigrestore ]; then
        wait_for 10 announced "$d/err" && sleep 1
        # What the driver holds while the run has the port (root opens it past TIOCEXCL).
        case " $args " in
          *" LOWLATENCY "*) uartctl lowlat "$dev" | sed 's/=/-during=/' >"$d/lowlat.during" 2>&1 ;;
        esac
        kill -INT $pid
      fi
      finish $pid
      uartctl dump "$dev" >"$d/after"
      uartctl lowlat "$dev" >"$d/lowlat.after" 2>&1
      same() { [ "$(sed "$1" "$d/before")" = "$(sed "$1" "$d/after")" ] && echo same || echo differ; }
      echo "termios=$(same 's/ lines=.*//')" >"$d/extra"
      echo "modem=$(same 's/.* lines=//')" >>"$d/extra"
      # The low-latency flag and the latency timer, as a fresh open sees them.
      cmp -s "$d/lowlat.before" "$d/lowlat.after" && echo lowlat=same >>"$d/extra" || echo lowlat=differ >>"$d/extra"
      [ -f "$d/lowlat.during" ] && cat "$d/lowlat.during" >>"$d/extra"
      ;;
    leftcts) # CTS flow control left on by another program, then a run that does not ask for it
      stty -F "$dev" crtscts
      start /tmp/out "$d/err" "$@"
      wait_for 10 announced "$d/err" && uartctl dump "$dev" >"$d/during"
      finish $pid
      cflag=$(sed 's/.* cflag=\([0-7]*\).*/\1/' "$d/during")
      [ $((0$cflag & 020000000000)) -ne 0 ] && echo crtscts=on >"$d/extra" || echo crtscts=off >"$d/extra"
      stty -F "$dev" -crtscts
      ;;
    contract) # the device tests that every device passes alike, here on the guest's driver
      : >/tmp/out
      ZAVO_TEST_DEVICE=$dev timeout $CASE_SECONDS zavo_tests \
        --gtest_filter='Devices/DeviceContract.*/ZAVO_TEST_DEVICE' >"$d/err" 2>&1
      rc=$?
      ;;
    gone | unplug) # the far end goes away a fifth of a second into a long fill
      start /tmp/out "$d/err" "$@"
      wait_for 10 announced "$d/err" && usleep 200000
      if [ "$how" = gone ]; then uartctl ctl gone "$line"; else uartctl ctl unplug usb0; fi >"$d/extra"
      finish $pid
      [ "$how" = gone ] && uartctl ctl back "$line" >>"$d/extra"
      ;;
  esac
  echo $(($(now_ms) - t0)) >"$d/ms"
  echo "$rc" >"$d/rc"
  uartctl held "$dev" >>"$d/extra" 2>&1
  echo "out=$(wc -c </tmp/out) $(md5sum </tmp/out)" >>"$d/extra"
  [ -f /tmp/report.json ] && cp /tmp/report.json "$d/report.json"
  tar -cf - -C /res "$id" >/dev/ttyS3
  echo "case $id: $how on $dev: exit $rc"
}

uartctl ctl ping >/dev/null || echo "no answer from the host"
while IFS='|' read -r id dev line loop how args; do
  run_case
done </cases
echo "all cases run"
poweroff -f
