// Only the kernel's own termios records here: <termios.h> must not be included with them.
#include "platform/devices/Termios2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

namespace platform {

namespace {

struct TSpeedCode {
  unsigned Baud;
  unsigned Code;
};

// The standard rates keep their constants, so that tools reading plain termios see them.
constexpr TSpeedCode SpeedCodes[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

int Termios2SetSpeed(int Fd, unsigned Baud) {
  if (Baud == 0) return EINVAL;
  termios2 T;
  if (ioctl(Fd, TCGETS2, &T) != 0) return errno;
  unsigned Code = BOTHER;
  for (const TSpeedCode& S : SpeedCodes)
    if (S.Baud == Baud) Code = S.Code;
  // Input speed bits 0: the input runs at the output speed.
  T.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  T.c_cflag |= Code;
  T.c_ospeed = Baud;
  T.c_ispeed = Baud;
  if (ioctl(Fd, TCSETS2, &T) != 0) return errno;
  return 0;
}

int Termios2GetSpeed(int Fd, unsigned* Baud) {
  termios2 T;
  if (ioctl(Fd, TCGETS2, &T) != 0) return errno;
  const unsigned Code = T.c_cflag & CBAUD;
  // Drivers that do not encode the rate (a pty) leave c_ospeed stale for standard codes.
  *Baud = T.c_ospeed;
  for (const TSpeedCode& S : SpeedCodes)
    if (S.Code == Code) *Baud = S.Baud;
  if (Code == B0) *Baud = 0;
  return 0;
}

static_assert(sizeof(termios2) <= sizeof(TSavedTermios::Bytes));

int Termios2Save(int Fd, TSavedTermios& Saved) {
  termios2 T;
  if (ioctl(Fd, TCGETS2, &T) != 0) return errno;
  std::memcpy(Saved.Bytes, &T, sizeof T);
  return 0;
}

int Termios2Restore(int Fd, const TSavedTermios& Saved) {
  termios2 T;
  std::memcpy(&T, Saved.Bytes, sizeof T);
  if (ioctl(Fd, TCSETS2, &T) != 0) return errno;
  return 0;
}

}  // namespace platform
