/* Guest-side helper for ./dev uart, built static on the host and run inside the QEMU guest.
 *   uartctl loop DEV on|off   set or clear the UART's internal loop-back (TIOCM_LOOP)
 *   uartctl dump DEV          one line: rate, termios flags and control characters, modem lines
 *   uartctl drain DEV         read and drop what arrives until 300 ms pass without a byte (5 s at
 *                             most); prints the count
 *   uartctl held DEV          what the driver holds now: "rate=N" and "bits=N" (data bits)
 *   uartctl lowlat DEV        the driver's low-latency flag (TIOCGSERIAL) and latency timer (sysfs,
 *                             where the driver has one): "lowlat=on|off|none" and "timer=N|none"
 *   uartctl flock DEV SECS    hold an exclusive flock on DEV for SECS seconds ("locked" once held)
 *   uartctl exec PROG ARGS... run PROG with SIGINT and SIGQUIT at their defaults: a shell without
 *                             job control starts background commands with them ignored
 *   uartctl ctl CMD...        send CMD to the host helper over the control port and print its
 *                             answer; fails unless the answer starts with "ok"
 * Every open is non-blocking, so that none waits for carrier detect. */
#define _GNU_SOURCE
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define CONTROL_PORT "/dev/ttyS2"

/* The UART-only modem bits live in <asm/termios.h>, which clashes with <sys/ioctl.h>. */
#ifndef TIOCM_OUT1
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#endif

static int Fail(const char* What, const char* Dev) {
  fprintf(stderr, "uartctl: %s %s: %s\n", What, Dev, strerror(errno));
  return 1;
}

static int OpenPort(const char* Dev) {
  return open(Dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

static int Loop(const char* Dev, const char* State) {
  int Fd = OpenPort(Dev);
  if (Fd < 0) return Fail("open", Dev);
  int Bit = TIOCM_LOOP;
  if (ioctl(Fd, strcmp(State, "on") == 0 ? TIOCMBIS : TIOCMBIC, &Bit) != 0) return Fail("loop", Dev);
  close(Fd);
  return 0;
}

static int Dump(const char* Dev, int HeldOnly) {
  int Fd = OpenPort(Dev);
  if (Fd < 0) return Fail("open", Dev);
  struct termios2 T;
  if (ioctl(Fd, TCGETS2, &T) != 0) return Fail("TCGETS2", Dev);
  if (HeldOnly) {
    static const int Bits[] = {5, 6, 7, 8};
    printf("rate=%u\nbits=%d\n", T.c_ospeed, Bits[(T.c_cflag & CSIZE) >> 4]);
    close(Fd);
    return 0;
  }
  printf("rate=%u/%u iflag=%o oflag=%o cflag=%o lflag=%o cc=", T.c_ispeed, T.c_ospeed,
         T.c_iflag, T.c_oflag, T.c_cflag, T.c_lflag);
  for (int I = 0; I < NCCS; ++I) printf("%s%x", I ? "," : "", T.c_cc[I]);
  int Lines = 0;
  if (ioctl(Fd, TIOCMGET, &Lines) != 0) {
    printf(" lines=%s\n", strerror(errno));
  } else {
    static const struct { int Bit; const char* Name; } Names[] = {
        {TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_OUT1, "OUT1"}, {TIOCM_OUT2, "OUT2"},
        {TIOCM_LOOP, "LOOP"}, {TIOCM_CTS, "CTS"}, {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "DCD"},
        {TIOCM_RNG, "RI"}};
    printf(" lines=");
    int First = 1;
    for (size_t I = 0; I < sizeof Names / sizeof Names[0]; ++I)
      if (Lines & Names[I].Bit) {
        printf("%s%s", First ? "" : ",", Names[I].Name);
        First = 0;
      }
    printf("\n");
  }
  close(Fd);
  return 0;
}

static int LowLatency(const char* Dev) {
  int Fd = OpenPort(Dev);
  if (Fd < 0) return Fail("open", Dev);
  struct serial_struct S;
  if (ioctl(Fd, TIOCGSERIAL, &S) == 0)
    printf("lowlat=%s\n", S.flags & ASYNC_LOW_LATENCY ? "on" : "off");
  else if (errno == ENOTTY || errno == EINVAL)
    printf("lowlat=none\n");
  else
    return Fail("TIOCGSERIAL", Dev);
  close(Fd);
  /* The timer is the adapter's, under its node's real name (ttyUSB0). */
  char Real[PATH_MAX], Path[PATH_MAX + 64];
  if (!realpath(Dev, Real)) return Fail("realpath", Dev);
  snprintf(Path, sizeof Path, "/sys/class/tty/%s/device/latency_timer", strrchr(Real, '/') + 1);
  FILE* Timer = fopen(Path, "r");
  int Ms = 0;
  if (!Timer)
    printf("timer=none\n");
  else if (fscanf(Timer, "%d", &Ms) == 1)
    printf("timer=%d\n", Ms);
  else
    printf("timer=unreadable\n");
  if (Timer) fclose(Timer);
  return 0;
}

static long long NowMs(void) {
  struct timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return T.tv_sec * 1000LL + T.tv_nsec / 1000000;
}

/* Raw, so that a read returns whatever arrived, not only whole lines. */
static int MakeRaw(int Fd, const char* Dev) {
  struct termios2 T;
  if (ioctl(Fd, TCGETS2, &T) != 0) return Fail("TCGETS2", Dev);
  T.c_iflag = 0;
  T.c_oflag = 0;
  T.c_lflag = 0;
  T.c_cflag |= CLOCAL | CREAD;
  if (ioctl(Fd, TCSETS2, &T) != 0) return Fail("TCSETS2", Dev);
  return 0;
}

static int Drain(const char* Dev) {
  int Fd = OpenPort(Dev);
  if (Fd < 0) return Fail("open", Dev);
  if (MakeRaw(Fd, Dev)) return 1;
  long long Count = 0;
  const long long End = NowMs() + 5000;
  struct pollfd P = {Fd, POLLIN, 0};
  while (NowMs() < End && poll(&P, 1, 300) > 0) {
    char Buf[4096];
    const ssize_t N = read(Fd, Buf, sizeof Buf);
    if (N <= 0) break;
    Count += N;
  }
  printf("%lld\n", Count);
  close(Fd);
  return 0;
}

static int Flock(const char* Dev, int Seconds) {
  int Fd = open(Dev, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return Fail("open", Dev);
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return Fail("flock", Dev);
  printf("locked\n");
  fflush(stdout);
  sleep(Seconds);
  return 0;
}


/* The host answers each command with one line; it may take a while (a reconnect, a monitor
 * command), so the wait is generous but bounded. */
static int Control(int Argc, char** Argv) {
  int Fd = OpenPort(CONTROL_PORT);
  if (Fd < 0) return Fail("open", CONTROL_PORT);
  if (MakeRaw(Fd, CONTROL_PORT)) return 1;
  ioctl(Fd, TCFLSH, TCIFLUSH);
  char Line[512] = "";
  for (int I = 0; I < Argc; ++I) {
    strncat(Line, Argv[I], sizeof Line - strlen(Line) - 2);
    strncat(Line, I + 1 < Argc ? " " : "\n", sizeof Line - strlen(Line) - 1);
  }
  if (write(Fd, Line, strlen(Line)) != (ssize_t)strlen(Line)) return Fail("write", CONTROL_PORT);
  char Answer[512];
  size_t Got = 0;
  const long long Deadline = NowMs() + 20000;
  while (Got + 1 < sizeof Answer) {
    const long long Left = Deadline - NowMs();
    if (Left <= 0) {
      fprintf(stderr, "uartctl: no answer to: %s", Line);
      return 1;
    }
    struct pollfd P = {Fd, POLLIN, 0};
    if (poll(&P, 1, (int)Left) <= 0) continue;
    const ssize_t N = read(Fd, Answer + Got, 1);
    if (N == 1 && Answer[Got] == '\n') break;
    if (N == 1) ++Got;
  }
  Answer[Got] = 0;
  printf("%s\n", Answer);
  close(Fd);
  return strncmp(Answer, "ok", 2) == 0 ? 0 : 1;
}

int main(int Argc, char** Argv) {
  if (Argc >= 3 && strcmp(Argv[1], "exec") == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execvp(Argv[2], Argv + 2);
    return Fail("exec", Argv[2]);
  }
  if (Argc >= 4 && strcmp(Argv[1], "loop") == 0) return Loop(Argv[2], Argv[3]);
  if (Argc == 3 && strcmp(Argv[1], "dump") == 0) return Dump(Argv[2], 0);
  if (Argc == 3 && strcmp(Argv[1], "drain") == 0) return Drain(Argv[2]);
  if (Argc == 3 && strcmp(Argv[1], "held") == 0) return Dump(Argv[2], 1);
  if (Argc == 3 && strcmp(Argv[1], "lowlat") == 0) return LowLatency(Argv[2]);
  if (Argc == 4 && strcmp(Argv[1], "flock") == 0) return Flock(Argv[2], atoi(Argv[3]));
  if (Argc >= 3 && strcmp(Argv[1], "ctl") == 0) return Control(Argc - 2, Argv + 2);
  fprintf(stderr, "usage: uartctl exec PROG ARGS... | loop DEV on|off | dump DEV | drain DEV | held DEV | lowlat DEV | flock DEV SECS | ctl CMD...\n");
  return 2;
}
