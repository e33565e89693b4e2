// A real tty over termios: opened exclusively, in raw binary mode, settings from the DCB.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Descriptors-posix.h"
#include "platform/devices/CommDevice.h"
#include "platform/devices/Termios2.h"
#include "platform/devices/TtyDevice-posix.h"
#include "platform/devices/TtyTermios.h"

namespace platform {

namespace {

/// Owns one descriptor, so that an open failing half way leaks nothing.
class TFd {
public:
  explicit TFd(int Fd) : FFd(Fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  int Get() const { return FFd; }
  int Release() {
    const int Fd = FFd;
    FFd = -1;
    return Fd;
  }

private:
  int FFd;
};

/// Errors by which a driver says it has no such line or feature (a pty has no modem lines).
/// EIO is not among them: it is what an adapter pulled out gives.
bool IsUnsupported(int Code) { return Code == ENOTTY || Code == EINVAL; }

/// What usually grants the access to the tty at Path that the system refused: on Debian,
/// membership of the group the device belongs to, dialout for serial ports. Empty for what is
/// no character device (a plain file is no port to join a group for).
std::string PermissionAdvice(const std::string& Path) {
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0 || !S_ISCHR(St.st_mode)) return std::string();
  group Entry{};
  group* Found = nullptr;
  char Buffer[4096];
  getgrgid_r(St.st_gid, &Entry, Buffer, sizeof Buffer, &Found);
  const std::string Group = Found ? Found->gr_name : "dialout";
  if (Group == "dialout")
    return "On Debian, read and write access to serial ports is usually given by membership of "
           "the dialout group (sudo adduser $USER dialout, then log in again).";
  // Nobody should join root's group for a port: the device's group is what is wrong.
  if (St.st_gid == 0)
    return "On Debian, read and write access to serial ports is usually given by membership of "
           "the dialout group, but " + Path + " belongs to the root group: a udev rule can give it "
           "to dialout.";
  return "On Debian, read and write access to " + Path + " is given by membership of its group, " +
         Group + " (sudo adduser $USER " + Group + ", then log in again).";
}

/// The UART's internal loop-back bit of the modem lines (TIOCM_LOOP), which only
/// <asm/termios.h> defines, and that header clashes with <sys/ioctl.h>.
constexpr int TiocmLoop = 0x8000;

std::mutex SeamLock;
TTtyDriverSeam& Seam() {
  static auto* Current = new TTtyDriverSeam;  // used until the process ends
  return *Current;
}

int SerialIoctl(int Fd, unsigned long Request, serial_struct& Info) {
  std::function<int(int, unsigned long, serial_struct&)> Hook;
  {
    std::lock_guard<std::mutex> Guard(SeamLock);
    Hook = Seam().SerialIoctl;
  }
  return Hook ? Hook(Fd, Request, Info) : ioctl(Fd, Request, &Info);
}

int Rs485Ioctl(int Fd, unsigned long Request, serial_rs485& Config) {
  std::function<int(int, unsigned long, serial_rs485&)> Hook;
  {
    std::lock_guard<std::mutex> Guard(SeamLock);
    Hook = Seam().Rs485Ioctl;
  }
  return Hook ? Hook(Fd, Request, Config) : ioctl(Fd, Request, &Config);
}

/// What the driver's configuration Config says, as the program tells it.
TRs485Setting Rs485SettingOf(const serial_rs485& Config) {
  TRs485Setting Setting;
  Setting.Enabled = Config.flags & SER_RS485_ENABLED;
  // The kernel takes neither polarity, or both, as RTS on while sending.
  Setting.RtsOnSend = (Config.flags & SER_RS485_RTS_ON_SEND) || !(Config.flags & SER_RS485_RTS_AFTER_SEND);
  Setting.DelayBeforeMs = Config.delay_rts_before_send;
  Setting.DelayAfterMs = Config.delay_rts_after_send;
  return Setting;
}

std::string SysRoot() {
  std::lock_guard<std::mutex> Guard(SeamLock);
  return Seam().SysRoot;
}

/// Where the driver of the tty at Path keeps its latency timer (ftdi_sio has one), found through
/// the node's real name so that a /dev/serial/by-id link finds it too; empty when Path leads to
/// no node.
std::string LatencyTimerPath(const std::string& Path) {
  char Real[PATH_MAX];
  if (!realpath(Path.c_str(), Real)) return std::string();
  const std::string Name = std::string(Real).substr(std::string(Real).rfind('/') + 1);
  return SysRoot() + "/sys/class/tty/" + Name + "/device/latency_timer";
}

class TTtyDevice;

// The ttys open now, so that a process ended by a signal still leaves each as it found it. An
// open changes its tty only under the lock, once registered, so that a restore comes before it
// (and the open fails, TtysClosed) or after it has registered.
std::mutex OpenTtysLock;
bool TtysClosed = false;  // under OpenTtysLock: the process is about to end
std::vector<TTtyDevice*>& OpenTtys() {
  static auto* Ttys = new std::vector<TTtyDevice*>;  // used until the process ends
  return *Ttys;
}

class TTtyDevice : public TCommDevice {
public:
  TTtyDevice(int Fd, std::string Path) : FFd(Fd), FPath(std::move(Path)) {}
  ~TTtyDevice() override {
    std::lock_guard<std::mutex> Guard(OpenTtysLock);
    auto& Ttys = OpenTtys();
    Ttys.erase(std::remove(Ttys.begin(), Ttys.end(), this), Ttys.end());
    Restore();
  }

  int Descriptor() const { return FFd.Get(); }
  /// Keeps what the tty holds to put it back at the end, takes part in the restore on a
  /// signal, takes the exclusive hold, puts the tty into raw mode and builds the record from
  /// what it then holds; all of it under OpenTtysLock.
  bool Init();
  /// Puts back the settings, RS-485 configuration and modem lines found at the open, and the
  /// low-latency flag found before this run changed it, after
  /// discarding output still queued (a line held off by CTS would otherwise hold up the
  /// close), and gives up the exclusive hold. Once only; OpenTtysLock held.
  void Restore();

  bool GetLine(TLineSettings& Line) override;
  bool SetLine(const TLineSettings& Line) override;
  bool GetProperties(COMMPROP& Prop) override;
  bool GetStatus(COMSTAT& Stat) override;
  bool Purge(DWORD Flags) override;
  bool Escape(DWORD Func) override;
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override;
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override;
  bool SetEventMask(DWORD Mask) override;
  bool WaitCtsChange() override;
  bool WaitInput(DWORD Milliseconds) override;
  bool Drain() override;
  /// tcflow sends the tty's own STOP or START character, which zavo sets to the DCB's.
  bool SendFlowControl(bool Stop) override {
    return tcflow(FFd.Get(), Stop ? TCIOFF : TCION) == 0 || Fail();
  }
  bool GetLineErrors(TLineErrorCounts& Counts) override;
  bool GetModemLines(DWORD& Lines) override;
  /// TIOCM_LOOP, read back: a driver without it (ftdi_sio, a pty) refuses it or drops the bit.
  bool SetInternalLoopback(bool On) override;
  /// The latency timer from sysfs and ASYNC_LOW_LATENCY from TIOCGSERIAL, each where the driver
  /// has it (a pty has neither).
  bool GetLatencySetting(TLatencySetting& Setting) override;
  /// ASYNC_LOW_LATENCY through TIOCSSERIAL, read back; a driver that refuses it (a pty) or keeps
  /// its old flag has none that it takes.
  bool SetLowLatency(bool On) override;
  /// TIOCSBRK, TIOCCBRK. A pty refuses: the kernel takes both there and sends nothing, so a
  /// break would count as sent and never arrive.
  bool SetBreak(bool On) override;
  /// IGNBRK in the termios, kept through SetLine: the driver still counts the break
  /// (TIOCGICOUNT's brk, as the 8250 does) but queues no 0 byte for it.
  bool SetBreakIgnored(bool On) override;
  /// TIOCSRS485 on the driver's own configuration (its other flags kept), then TIOCGRS485; a
  /// driver that refuses it (a pty) or leaves the mode off has none.
  bool SetRs485(const TRs485Setting& Want, TRs485Setting& Got) override;

private:
  /// Every failure names the device, as the open does.
  bool Fail() { return Fail(errno); }
  bool Fail(int Code) {
    SetLastErrorWithContext(static_cast<DWORD>(Code), FPath);
    return false;
  }
  /// Raises (On) or lowers the modem lines Bits; false with errno when the driver refuses.
  bool SetLines(int Bits, bool On) { return ioctl(FFd.Get(), On ? TIOCMBIS : TIOCMBIC, &Bits) == 0; }
  /// As SetLines, but a device without such lines is not an error.
  bool SetLinesIfAny(int Bits, bool On) { return SetLines(Bits, On) || IsUnsupported(errno); }
  bool SetRtsToggle(bool On);
  /// Takes OpenTtysLock into Guard for a change of the tty, so that the restore for the
  /// process's end comes before the change, which is then refused (EINTR), or after it, and
  /// puts it back. Never across a wait: the restore would wait too.
  bool MayChange(std::unique_lock<std::mutex>& Guard) {
    Guard = std::unique_lock<std::mutex>(OpenTtysLock);
    return !TtysClosed || Fail(EINTR);
  }
  /// SetLines for the RTS toggle by hand, as a change of its own.
  void ToggleRts(bool On) {
    std::unique_lock<std::mutex> Guard;
    if (MayChange(Guard)) SetLines(TIOCM_RTS, On);
  }
  bool WriteAll(const BYTE* Data, DWORD Count, DWORD& Written);

  TFd FFd;
  const std::string FPath;
  bool FIsPty = false;
  /// The settings as last applied, including those Linux has no place for (DSR flow control
  /// and sensitivity, a pty's data bits and parity), so that reading them back is faithful.
  TLineSettings FLine;
  /// Whether the kernel switches RTS for sending (TIOCSRS485) or Write does it itself.
  bool FKernelToggle = false;
  std::atomic<bool> FSoftToggle{false};
  DWORD FEventMask = 0;
  bool FHaveCounts = false;  // the driver keeps line-change counts (TIOCGICOUNT)
  int FCtsCount = 0;
  /// The driver's line-error counts at the open, which later counts are taken from; set before
  /// any other thread sees the device, then only read.
  bool FHaveLineCounts = false;
  serial_icounter_struct FLineBaseline{};

  // As found at the open.
  bool FRegistered = false;
  bool FRestored = false;
  TSavedTermios FSavedTermios{};
  bool FHaveSavedTermios = false;
  serial_rs485 FSavedRs485{};
  bool FHaveRs485 = false;      // the driver has an RS-485 configuration
  /// This run wrote it; set after FSavedRs485, read by the restore on a signal's way out.
  std::atomic<bool> FRs485Changed{false};
  /// RS485 put the driver into its RS-485 mode, which then switches RTS for every write: RTS
  /// toggling and the RTS setting leave it alone.
  bool FRs485Mode = false;
  int FSavedLines = 0;
  bool FHaveSavedLines = false;
  /// This run switched the internal loop-back; read by the restore on a signal's way out.
  std::atomic<bool> FLoopChanged{false};
  /// The low-latency flag as found before this run first changed it, and whether it did; set
  /// before FLowLatencyChanged, which the restore on a signal's way out reads.
  bool FSavedLowLatency = false;
  std::atomic<bool> FLowLatencyChanged{false};
  /// This run's break condition is on; read by the restore on a signal's way out, which
  /// clears it.
  std::atomic<bool> FBreakOn{false};
  bool FBreakIgnored = false;  // SetLine keeps IGNBRK
};

void TTtyDevice::Restore() {
  if (FRestored) return;
  FRestored = true;
  const int Fd = FFd.Get();
  if (!FRegistered) return;  // nothing was changed yet
  // First, and on its own: a UART left in loop-back would cut the next program off the line,
  // even where the saved lines below cannot be put back.
  if (FLoopChanged) {
    int Bit = TiocmLoop;
    ioctl(Fd, FHaveSavedLines && (FSavedLines & TiocmLoop) ? TIOCMBIS : TIOCMBIC, &Bit);
  }
  // Output still queued would hold the close on a stopped line, so it goes; but what a pty has
  // passed to its master unread is no longer queued here, and flushing it would lose it.
  int Queued = 0;
  tcflush(Fd, ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued == 0 ? TCIFLUSH : TCIOFLUSH);
  if (FRs485Changed) Rs485Ioctl(Fd, TIOCSRS485, FSavedRs485);
  // A line left at space would be one long break to whatever listens next.
  if (FBreakOn) ioctl(Fd, TIOCCBRK);
  // Only the flag goes back: the rest of the serial settings are the driver's as they are now.
  serial_struct Serial{};
  if (FLowLatencyChanged && SerialIoctl(Fd, TIOCGSERIAL, Serial) == 0 &&
      bool(Serial.flags & ASYNC_LOW_LATENCY) != FSavedLowLatency) {
    Serial.flags ^= ASYNC_LOW_LATENCY;
    SerialIoctl(Fd, TIOCSSERIAL, Serial);
  }
  if (FHaveSavedTermios) Termios2Restore(Fd, FSavedTermios);
  if (FHaveSavedLines) ioctl(Fd, TIOCMSET, &FSavedLines);
  ioctl(Fd, TIOCNXCL);
  flock(Fd, LOCK_UN);
}

bool TTtyDevice::Init() {
  std::lock_guard<std::mutex> Guard(OpenTtysLock);
  if (TtysClosed) {
    errno = EINTR;
    return false;
  }
  FHaveSavedTermios = Termios2Save(FFd.Get(), FSavedTermios) == 0;
  FHaveRs485 = Rs485Ioctl(FFd.Get(), TIOCGRS485, FSavedRs485) == 0;
  FHaveSavedLines = ioctl(FFd.Get(), TIOCMGET, &FSavedLines) == 0;
  OpenTtys().push_back(this);
  FRegistered = true;
  // Registered first: the restore gives the hold up however soon a signal comes.
  if (ioctl(FFd.Get(), TIOCEXCL) != 0) return false;
  std::function<void()> WhileExclusive;
  {
    std::lock_guard<std::mutex> SeamGuard(SeamLock);
    WhileExclusive = Seam().WhileExclusive;
  }
  if (WhileExclusive) WhileExclusive();
  struct stat Node;
  // Pseudo-terminal slaves have these majors (UNIX98_PTY_SLAVE_MAJOR and the next seven).
  FIsPty = fstat(FFd.Get(), &Node) == 0 && major(Node.st_rdev) >= 136 && major(Node.st_rdev) <= 143;
  // The driver counts from its first open, not ours. A pty refuses (ENOTTY or EINVAL): it has
  // no line that could have errors.
  FHaveLineCounts = ioctl(FFd.Get(), TIOCGICOUNT, &FLineBaseline) == 0;
  termios T;
  if (tcgetattr(FFd.Get(), &T) != 0) return false;
  MakeRaw(T);
  // Flow control that an earlier run or another program left on is not this run's: the run
  // starts without it, and only its own settings turn it on.
  T.c_cflag &= ~CRTSCTS;
  if (tcsetattr(FFd.Get(), TCSANOW, &T) != 0) return false;
  if (tcgetattr(FFd.Get(), &T) != 0) return false;
  unsigned Baud = 0;
  if (int E = Termios2GetSpeed(FFd.Get(), &Baud)) {
    errno = E;
    return false;
  }
  // Raw mode leaves the modem lines as they were found.
  FLine = LineOfTermios(T, Baud, FHaveSavedLines ? &FSavedLines : nullptr);
  return true;
}

bool TTtyDevice::GetLine(TLineSettings& Line) {
  Line = FLine;
  // The frame and the flow control as the driver keeps them: a pty takes CS7 and PARENB
  // without a word and keeps CS8 with no parity, so what was asked is no read-back.
  termios T;
  if (tcgetattr(FFd.Get(), &T) != 0) return Fail();
  const TLineSettings Kept = LineOfTermios(T, FLine.BaudRate, nullptr);
  Line.DataBits = Kept.DataBits;
  Line.Parity = Kept.Parity;
  // Linux has no 1.5 stop bits: they go out as 2, which is what was asked of it.
  if (!(FLine.StopBits == ONE5STOPBITS && Kept.StopBits == TWOSTOPBITS)) Line.StopBits = Kept.StopBits;
  Line.CtsFlow = (T.c_cflag & CRTSCTS) != 0;
  Line.XonXoffOut = (T.c_iflag & IXON) != 0;
  Line.XonXoffIn = (T.c_iflag & IXOFF) != 0;
  // The rate the driver really runs, which may not be the one asked for.
  unsigned Baud = 0;
  if (int E = Termios2GetSpeed(FFd.Get(), &Baud)) return Fail(E);
  Line.BaudRate = Baud;
  return true;
}

bool TTtyDevice::SetLine(const TLineSettings& Line) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  termios T;
  if (tcgetattr(FFd.Get(), &T) != 0) return Fail();
  if (!PutLineInTermios(Line, T)) return Fail(EINVAL);
  if (FBreakIgnored) T.c_iflag |= IGNBRK;
  if (tcsetattr(FFd.Get(), TCSANOW, &T) != 0) return Fail();
  // A driver may keep a frame it cannot do without a word (ftdi_sio has no 6 data bits): the
  // test must not announce one the line does not run. A pty has no line and always shows 8N.
  constexpr tcflag_t Frame = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  termios Running;
  if (!FIsPty && tcgetattr(FFd.Get(), &Running) == 0 && (Running.c_cflag & Frame) != (T.c_cflag & Frame))
    return Fail(EINVAL);
  if (int E = Termios2SetSpeed(FFd.Get(), Line.BaudRate)) return Fail(E);

  // Linux has no DTR/DSR handshake: DTR=HS raises DTR and leaves it up.
  if (!SetLinesIfAny(TIOCM_DTR, Line.Dtr != DTR_CONTROL_DISABLE)) return Fail();
  if (!SetRtsToggle(Line.Rts == RTS_CONTROL_TOGGLE)) return Fail();
  if (Line.Rts != RTS_CONTROL_TOGGLE && !FRs485Mode &&
      !SetLinesIfAny(TIOCM_RTS, Line.Rts != RTS_CONTROL_DISABLE))
    return Fail();
  FLine = Line;
  return true;
}

bool TTtyDevice::SetRtsToggle(bool On) {
  // The RS-485 configuration may have been set up for the board: it is written only when
  // this run asks for RTS toggling (or RS485), then only the flags that needs, and put back after.
  // RS485's mode switches RTS already, as it was asked to.
  if (FRs485Mode) {
    FKernelToggle = On;
    FSoftToggle = false;
    return true;
  }
  bool Kernel = false;
  if (FHaveRs485 && (On || FRs485Changed)) {
    serial_rs485 Rs = FSavedRs485;
    if (On) {
      Rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      Rs.flags &= ~SER_RS485_RTS_AFTER_SEND;
    }
    Kernel = Rs485Ioctl(FFd.Get(), TIOCSRS485, Rs) == 0;
    if (!Kernel && !IsUnsupported(errno)) return false;
    if (Kernel) FRs485Changed = true;
  }
  FKernelToggle = On && Kernel;
  FSoftToggle = On && !Kernel;
  // Without the kernel's help RTS rests low between writes.
  if (FSoftToggle && !SetLinesIfAny(TIOCM_RTS, false)) return false;
  return true;
}

bool TTtyDevice::GetProperties(COMMPROP& Prop) {
  Prop = COMMPROP{};
  Prop.wPacketLength = sizeof(COMMPROP);
  Prop.wPacketVersion = 2;
  // The kernel's tty buffers; Linux does not report them.
  Prop.dwCurrentTxQueue = 4096;
  Prop.dwCurrentRxQueue = 4096;
  // A pty passes bytes as fast as they come, at no rate of its own.
  Prop.dwProvSubType = FIsPty ? PST_UNSPECIFIED : PST_RS232;
  return true;
}

bool TTtyDevice::GetStatus(COMSTAT& Stat) {
  int In = 0, Out = 0;
  if (ioctl(FFd.Get(), TIOCINQ, &In) != 0) return Fail();
  if (ioctl(FFd.Get(), TIOCOUTQ, &Out) != 0) return Fail();
  Stat.Flags = 0;
  Stat.cbInQue = static_cast<DWORD>(In);
  Stat.cbOutQue = static_cast<DWORD>(Out);
  return true;
}

bool TTtyDevice::Purge(DWORD Flags) {
  // Writes finish before they return, so aborting one is discarding what waits to be sent;
  // no read is ever pending, so there is none to abort.
  const bool Out = Flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  const bool In = Flags & PURGE_RXCLEAR;
  if (!Out && !In) return true;
  if (tcflush(FFd.Get(), Out && In ? TCIOFLUSH : Out ? TCOFLUSH : TCIFLUSH) != 0) return Fail();
  return true;
}

bool TTtyDevice::Escape(DWORD Func) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  bool Ok;
  switch (Func) {
    case SETRTS: Ok = SetLines(TIOCM_RTS, true); break;
    case CLRRTS: Ok = SetLines(TIOCM_RTS, false); break;
    case SETDTR: Ok = SetLines(TIOCM_DTR, true); break;
    case CLRDTR: Ok = SetLines(TIOCM_DTR, false); break;
    default: return Fail(EINVAL);
  }
  return Ok || Fail();
}

bool TTtyDevice::Read(void* Buffer, DWORD Count, DWORD& Got) {
  Got = 0;
  for (;;) {
    const ssize_t N = read(FFd.Get(), Buffer, Count);
    if (N > 0) {
      Got = static_cast<DWORD>(N);
      return true;
    }
    if (N == 0) {
      // Nothing queued, or a line that hung up (a pty whose other end closed, an adapter
      // pulled out): that reads 0 for ever, and only the poll tells the two apart.
      pollfd P{FFd.Get(), POLLIN, 0};
      if (poll(&P, 1, 0) > 0 && (P.revents & (POLLHUP | POLLERR | POLLNVAL))) return Fail(EIO);
      return true;
    }
    if (errno == EAGAIN) return true;
    if (errno != EINTR) return Fail();
  }
}

bool TTtyDevice::WriteAll(const BYTE* Data, DWORD Count, DWORD& Written) {
  std::size_t Done = 0;
  const int Error = platform::WriteAll(FFd.Get(), Data, Count, Done);
  Written = static_cast<DWORD>(Done);
  return Error == 0 || Fail(Error);
}

bool TTtyDevice::Write(const void* Buffer, DWORD Count, DWORD& Written) {
  Written = 0;
  const BYTE* Data = static_cast<const BYTE*>(Buffer);
  if (!FSoftToggle) return WriteAll(Data, Count, Written);
  // RTS toggle by hand: up before the bytes, down once they have left the line. A device
  // without modem lines still gets its bytes.
  ToggleRts(true);
  bool Ok = WriteAll(Data, Count, Written);
  if (Ok && tcdrain(FFd.Get()) != 0) Ok = Fail();
  ToggleRts(false);
  return Ok;
}

bool TTtyDevice::SetEventMask(DWORD Mask) {
  FEventMask = Mask;
  serial_icounter_struct Counts{};
  FHaveCounts = ioctl(FFd.Get(), TIOCGICOUNT, &Counts) == 0;
  FCtsCount = Counts.cts;
  return true;
}

bool TTtyDevice::WaitCtsChange() {
  if (!(FEventMask & EV_CTS)) return Fail(EINVAL);
  for (;;) {
    // The counts carry changes that came while nobody waited, as the mask's history should.
    // A change between reading them and TIOCMIWAIT is caught only by the next change.
    if (FHaveCounts) {
      serial_icounter_struct Counts{};
      if (ioctl(FFd.Get(), TIOCGICOUNT, &Counts) != 0) return Fail();
      if (Counts.cts != FCtsCount) {
        FCtsCount = Counts.cts;
        return true;
      }
    }
    if (ioctl(FFd.Get(), TIOCMIWAIT, TIOCM_CTS) != 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (!FHaveCounts) return true;
  }
}

bool TTtyDevice::WaitInput(DWORD Milliseconds) {
  pollfd P{FFd.Get(), POLLIN, 0};
  const int Timeout = Milliseconds > 0x7FFFFFFF ? -1 : static_cast<int>(Milliseconds);
  for (;;) {
    const int N = poll(&P, 1, Timeout);
    if (N > 0) {
      // A line that hung up also reads as input.
      if (!(P.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
      return Fail(EIO);  // hung up or failed: input will never come
    }
    if (N == 0) return Fail(ETIMEDOUT);
    if (errno != EINTR) return Fail();
  }
}

bool TTtyDevice::Drain() {
  for (;;) {
    if (tcdrain(FFd.Get()) == 0) return true;
    if (errno != EINTR) return Fail();
  }
}

bool TTtyDevice::GetLineErrors(TLineErrorCounts& Counts) {
  if (!FHaveLineCounts) {
    SetLastErrorWithContext(ErrorNotSupported, FPath);
    return false;
  }
  serial_icounter_struct Now{};
  if (ioctl(FFd.Get(), TIOCGICOUNT, &Now) != 0) return Fail();
  // The kernel's counters are ints that wrap; the difference in unsigned is right across a wrap.
  auto Since = [](int Later, int Earlier) { return std::uint64_t(unsigned(Later) - unsigned(Earlier)); };
  Counts.Frame = Since(Now.frame, FLineBaseline.frame);
  Counts.Parity = Since(Now.parity, FLineBaseline.parity);
  Counts.Overrun = Since(Now.overrun, FLineBaseline.overrun);
  Counts.BufferOverrun = Since(Now.buf_overrun, FLineBaseline.buf_overrun);
  Counts.Break = Since(Now.brk, FLineBaseline.brk);
  return true;
}

bool TTtyDevice::SetBreak(bool On) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  if (FIsPty) return Fail(static_cast<int>(ErrorNotSupported));
  if (ioctl(FFd.Get(), On ? TIOCSBRK : TIOCCBRK) != 0)
    return Fail(IsUnsupported(errno) ? static_cast<int>(ErrorNotSupported) : errno);
  FBreakOn = On;
  return true;
}

bool TTtyDevice::SetBreakIgnored(bool On) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  termios T;
  if (tcgetattr(FFd.Get(), &T) != 0) return Fail();
  T.c_iflag = On ? T.c_iflag | IGNBRK : T.c_iflag & ~IGNBRK;
  if (tcsetattr(FFd.Get(), TCSANOW, &T) != 0) return Fail();
  FBreakIgnored = On;
  return true;
}

bool TTtyDevice::GetModemLines(DWORD& Lines) {
  int Bits = 0;
  if (ioctl(FFd.Get(), TIOCMGET, &Bits) != 0)
    return Fail(IsUnsupported(errno) ? static_cast<int>(ErrorNotSupported) : errno);
  Lines = (Bits & TIOCM_CTS ? MS_CTS_ON : 0) | (Bits & TIOCM_DSR ? MS_DSR_ON : 0) |
          (Bits & TIOCM_RNG ? MS_RING_ON : 0) | (Bits & TIOCM_CAR ? MS_RLSD_ON : 0);
  return true;
}

bool TTtyDevice::SetInternalLoopback(bool On) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  if (!SetLines(TiocmLoop, On)) {
    if (!IsUnsupported(errno)) return Fail();
    return On ? Fail(static_cast<int>(ErrorNotSupported)) : true;
  }
  FLoopChanged = true;
  int Bits = 0;
  if (ioctl(FFd.Get(), TIOCMGET, &Bits) != 0)
    return Fail(IsUnsupported(errno) ? static_cast<int>(ErrorNotSupported) : errno);
  // A driver that takes the request and drops the bit has no loop-back.
  if (On && !(Bits & TiocmLoop)) return Fail(static_cast<int>(ErrorNotSupported));
  return true;
}

bool TTtyDevice::GetLatencySetting(TLatencySetting& Setting) {
  Setting = TLatencySetting{};
  const std::string TimerPath = LatencyTimerPath(FPath);
  if (!TimerPath.empty()) {
    auto Refuse = [&TimerPath](int Code) {
      SetLastErrorWithContext(static_cast<DWORD>(Code), TimerPath);
      return false;
    };
    TFd Timer(open(TimerPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (Timer.Get() < 0 && errno != ENOENT && errno != ENOTDIR) return Refuse(errno);
    if (Timer.Get() >= 0) {
      char Text[32] = {};
      const ssize_t N = read(Timer.Get(), Text, sizeof Text - 1);
      if (N < 0) return Refuse(errno);
      char* End = nullptr;
      const long Ms = std::strtol(Text, &End, 10);
      if (End == Text || Ms < 0 || Ms > 255) return Refuse(EIO);  // the FTDI chips' range
      Setting.HasTimer = true;
      Setting.TimerMs = static_cast<int>(Ms);
    }
  }
  serial_struct Serial{};
  if (SerialIoctl(FFd.Get(), TIOCGSERIAL, Serial) == 0) {
    Setting.HasLowLatency = true;
    Setting.LowLatency = Serial.flags & ASYNC_LOW_LATENCY;
  } else if (!IsUnsupported(errno)) {
    return Fail();
  }
  if (!Setting.HasTimer && !Setting.HasLowLatency) return Fail(static_cast<int>(ErrorNotSupported));
  return true;
}

bool TTtyDevice::SetLowLatency(bool On) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  const int Fd = FFd.Get();
  serial_struct Serial{};
  if (SerialIoctl(Fd, TIOCGSERIAL, Serial) != 0) {
    if (!IsUnsupported(errno)) return Fail();
    // Without the flag it is off: clearing it is done.
    return On ? Fail(static_cast<int>(ErrorNotSupported)) : true;
  }
  const bool Found = Serial.flags & ASYNC_LOW_LATENCY;
  if (Found == On) return true;
  if (!FLowLatencyChanged) {
    FSavedLowLatency = Found;
    FLowLatencyChanged = true;  // before the call: a driver may take it and still fail
  }
  if (On)
    Serial.flags |= ASYNC_LOW_LATENCY;
  else
    Serial.flags &= ~ASYNC_LOW_LATENCY;
  if (SerialIoctl(Fd, TIOCSSERIAL, Serial) != 0)
    return Fail(IsUnsupported(errno) ? static_cast<int>(ErrorNotSupported) : errno);
  if (SerialIoctl(Fd, TIOCGSERIAL, Serial) != 0) return Fail();
  if (bool(Serial.flags & ASYNC_LOW_LATENCY) != On) return Fail(static_cast<int>(ErrorNotSupported));
  return true;
}

bool TTtyDevice::SetRs485(const TRs485Setting& Want, TRs485Setting& Got) {
  std::unique_lock<std::mutex> Guard;
  if (!MayChange(Guard)) return false;
  const int Fd = FFd.Get();
  const auto Refused = [this] {
    return Fail(IsUnsupported(errno) ? static_cast<int>(ErrorNotSupported) : errno);
  };
  serial_rs485 Rs{};
  if (Rs485Ioctl(Fd, TIOCGRS485, Rs) != 0) return Refused();
  if (!FRs485Changed) {
    if (!FHaveRs485) FSavedRs485 = Rs;
    FHaveRs485 = true;
    FRs485Changed = true;  // before the call: a driver may take part of it and still fail
  }
  constexpr std::uint32_t Polarity = SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
  Rs.flags &= ~(SER_RS485_ENABLED | Polarity);
  if (Want.Enabled) Rs.flags |= SER_RS485_ENABLED;
  Rs.flags |= Want.RtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
  Rs.delay_rts_before_send = Want.DelayBeforeMs;
  Rs.delay_rts_after_send = Want.DelayAfterMs;
  if (Rs485Ioctl(Fd, TIOCSRS485, Rs) != 0) return Refused();
  serial_rs485 Back{};
  if (Rs485Ioctl(Fd, TIOCGRS485, Back) != 0) return Fail();
  Got = Rs485SettingOf(Back);
  // A driver that takes the call and keeps the mode off has none.
  if (Got.Enabled != Want.Enabled) return Fail(static_cast<int>(ErrorNotSupported));
  FRs485Mode = Got.Enabled;
  if (FRs485Mode) FSoftToggle = false;
  return true;
}

}  // namespace

void SetTtyDriverSeam(TTtyDriverSeam NewSeam) {
  std::lock_guard<std::mutex> Guard(SeamLock);
  Seam() = std::move(NewSeam);
}

std::string DefaultCommDevicePath(unsigned Number) {
  return "/dev/ttyS" + std::to_string(Number - 1);
}

std::unique_ptr<TCommDevice> OpenTtyDevice(const std::string& Path) {
  auto Refuse = [&Path](int Code) {
    SetLastErrorWithContext(Code, Path);
    return nullptr;
  };
  // O_NONBLOCK only for the open itself, which would otherwise wait for carrier detect.
  TFd Fd(open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (Fd.Get() < 0 && (errno == EACCES || errno == EPERM)) {
    const int Code = errno;
    const std::string Advice = PermissionAdvice(Path);
    Refuse(Code);
    if (!Advice.empty()) SetLastErrorAdvice(Advice);
    return nullptr;
  }
  if (Fd.Get() < 0) return Refuse(errno);
  if (!isatty(Fd.Get())) return Refuse(errno);
  // The lock comes first: it is atomic, and it is how other serial programs hold a port. The
  // TIOCEXCL test that follows is not (two openers can both find it clear), and it does not
  // stop a privileged process, hence the look before it; behind the lock that race is gone.
  if (flock(Fd.Get(), LOCK_EX | LOCK_NB) != 0) return Refuse(errno == EWOULDBLOCK ? EBUSY : errno);
  int Held = 0;
  if (ioctl(Fd.Get(), TIOCGEXCL, &Held) == 0 && Held) return Refuse(EBUSY);
  // From here the device owns the descriptor and gives up its holds when it goes; Init takes
  // the exclusive one.
  auto Device = std::make_unique<TTtyDevice>(Fd.Release(), Path);
  const int Flags = fcntl(Device->Descriptor(), F_GETFL);
  if (Flags < 0 || fcntl(Device->Descriptor(), F_SETFL, Flags & ~O_NONBLOCK) != 0)
    return Refuse(errno);
  if (!Device->Init()) return Refuse(errno);
  return Device;
}

void RestoreOpenTtys(bool ForExit) {
  std::lock_guard<std::mutex> Guard(OpenTtysLock);
  if (ForExit) TtysClosed = true;
  for (TTtyDevice* Tty : OpenTtys()) Tty->Restore();
}

}  // namespace platform
