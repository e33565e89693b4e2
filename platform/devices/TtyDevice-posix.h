// What the tty device asks of the driver beyond termios, as a test can stand in for it.
#pragma once

#include <linux/serial.h>

#include <functional>
#include <string>

namespace platform {

/// The driver's serial settings (TIOCGSERIAL, TIOCSSERIAL with Request), its RS-485
/// configuration, and the root that sysfs
/// is read below, as the tty device reaches them.
struct TTtyDriverSeam {
  /// 0, or -1 with errno set, as ioctl; empty for the kernel's own.
  std::function<int(int Fd, unsigned long Request, serial_struct& Info)> SerialIoctl;
  /// The RS-485 configuration (TIOCGRS485, TIOCSRS485 with Request), as SerialIoctl.
  std::function<int(int Fd, unsigned long Request, serial_rs485& Config)> Rs485Ioctl;
  /// Prefixed to /sys/...; empty for the machine's own.
  std::string SysRoot;
  /// Called once the open has set the exclusive hold, before it returns: where a signal's
  /// restore may come in between.
  std::function<void()> WhileExclusive;
};

/// For tests: the tty device reaches its driver through Seam from now on, so that a driver with a
/// low-latency flag, a latency timer or an RS-485 mode can be had on a pty; an empty seam restores the kernel's.
void SetTtyDriverSeam(TTtyDriverSeam Seam);

}  // namespace platform
