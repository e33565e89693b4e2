// The real tty device and the port handles over it, on a pseudo-terminal: the slave is the
// port, the master stands for the far end of the line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComPort/ComPort.h"
#include "FakeDevice.h"
#include "Seams.h"
#include "TestUtil.h"
#include "platform/Comm.h"
#include "platform/devices/CommDevice.h"
#include "platform/devices/Termios2.h"
#include "platform/devices/TtyDevice-posix.h"
#include "platform/devices/TtyTermios.h"

using namespace platform;

namespace {

/// The device's line settings through a DCB, as the port speaks them.
bool GetState(TCommDevice& Device, DCB& Dcb) {
  TLineSettings Line;
  if (!Device.GetLine(Line)) return false;
  Dcb = DCB{};
  Dcb.DCBlength = sizeof(DCB);
  Dcb.Flags = fBinary;
  PutLineSettings(Line, Dcb);
  return true;
}

bool SetState(TCommDevice& Device, const DCB& Dcb) { return Device.SetLine(LineSettingsOf(Dcb)); }

/// The message Win32Check gives for the calling thread's last error.
std::string LastErrorMessage() {
  try {
    RaiseLastOSError();
  } catch (const Exception& E) {
    return E.Message;
  }
  return "";
}

class TtyTest : public testing::Test {
protected:
  void SetUp() override {
    char Name[256];
    ASSERT_EQ(openpty(&FMaster, &FSlave, Name, nullptr, nullptr), 0) << std::strerror(errno);
    FPath = Name;
  }
  void TearDown() override {
    if (FMaster >= 0) close(FMaster);
    if (FSlave >= 0) close(FSlave);
  }

  termios SlaveTermios() {
    termios T{};
    EXPECT_EQ(tcgetattr(FSlave, &T), 0);
    return T;
  }

  /// What arrives at the far end, up to Count bytes; stops early when nothing more comes.
  std::string ReadMaster(std::size_t Count) {
    std::string Got;
    while (Got.size() < Count) {
      pollfd P{FMaster, POLLIN, 0};
      if (poll(&P, 1, 5000) != 1) break;
      char Buf[256];
      const ssize_t N = read(FMaster, Buf, sizeof Buf);
      if (N <= 0) break;
      Got.append(Buf, static_cast<std::size_t>(N));
    }
    return Got;
  }

  int FMaster = -1;
  int FSlave = -1;
  std::string FPath;
};

// Bytes that a cooked tty would swallow or change: XON, XOFF, CR, LF, NUL, Ctrl+C, DEL, 0xFF.
const std::string Binary("\x11\x13\r\n\0\x03\x7f\xff\x04", 9);

TEST_F(TtyTest, OpenPutsTheTtyIntoRawBinaryMode) {
  const termios Before = SlaveTermios();
  ASSERT_TRUE(Before.c_lflag & ICANON) << "a new pty starts cooked, or this shows nothing";

  auto Device = OpenTtyDevice(FPath);
  ASSERT_TRUE(Device) << LastErrorMessage();
  const termios T = SlaveTermios();
  EXPECT_FALSE(T.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN));
  EXPECT_FALSE(T.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | BRKINT));
  EXPECT_FALSE(T.c_oflag & OPOST);
  EXPECT_TRUE(T.c_cflag & CREAD);
  EXPECT_TRUE(T.c_cflag & CLOCAL);
  EXPECT_EQ(T.c_cc[VMIN], 0);
  EXPECT_EQ(T.c_cc[VTIME], 0);

  DCB Dcb{};
  ASSERT_TRUE(GetState(*Device, Dcb));
  EXPECT_EQ(Dcb.DCBlength, sizeof(DCB));
  EXPECT_TRUE(Dcb.Flags & fBinary);
  EXPECT_FALSE(Dcb.Flags & (fOutX | fInX));
  EXPECT_GT(Dcb.BaudRate, 0u);
}

struct TStateCase {
  const char* What;
  DWORD Baud;
  BYTE ByteSize, Parity, StopBits;
  DWORD Flags;
  bool Cstopb, Crtscts, Ixon, Ixoff;
};

constexpr DWORD DtrOn = DWORD{DTR_CONTROL_ENABLE} << 4;
constexpr DWORD RtsOn = DWORD{RTS_CONTROL_ENABLE} << 12;

const TStateCase StateCases[] = {
    {"plain", 9600, 8, NOPARITY, ONESTOPBIT, DtrOn | RtsOn, false, false, false, false},
    {"non-standard rate, two stop bits, CTS flow", 250000, 8, NOPARITY, TWOSTOPBITS,
     fOutxCtsFlow | DtrOn | RtsOn, true, true, false, false},
    {"1.5 stop bits go out as 2", 115200, 5, NOPARITY, ONE5STOPBITS, 0, true, false, false, false},
    {"XON/XOFF on output only", 57600, 7, EVENPARITY, ONESTOPBIT, fParity | fOutX, false, false,
     true, false},
    {"XON/XOFF on input only", 38400, 6, ODDPARITY, ONESTOPBIT, fParity | fInX, false, false,
     false, true},
    // CRTSCTS would hold output for CTS too, which these settings do not ask for.
    {"RTS handshake alone leaves CRTSCTS off", 4800, 8, MARKPARITY, ONESTOPBIT,
     fParity | DWORD{RTS_CONTROL_HANDSHAKE} << 12, false, false, false, false},
    {"RTS toggle and DTR handshake need lines a pty lacks", 3000000, 8, SPACEPARITY, TWOSTOPBITS,
     DWORD{DTR_CONTROL_HANDSHAKE} << 4 | DWORD{RTS_CONTROL_TOGGLE} << 12, true, false, false,
     false},
};

// The mapping alone, without a tty: from a cooked record as a tty may have been left.
TEST(TtyTermios, LineSettingsMapToTermiosAndBack) {
  for (const TStateCase& C : StateCases) {
    SCOPED_TRACE(C.What);
    termios T{};
    T.c_iflag = ICRNL | IXON | BRKINT;
    T.c_oflag = OPOST | ONLCR;
    T.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    T.c_cflag = CS8 | CREAD | CRTSCTS;
    DCB Dcb{};
    Dcb.Flags = fBinary | C.Flags;
    Dcb.BaudRate = C.Baud;
    Dcb.ByteSize = C.ByteSize;
    Dcb.Parity = C.Parity;
    Dcb.StopBits = C.StopBits;
    const TLineSettings Line = LineSettingsOf(Dcb);
    ASSERT_TRUE(PutLineInTermios(Line, T));
    EXPECT_EQ(bool(T.c_cflag & CSTOPB), C.Cstopb);
    EXPECT_EQ(bool(T.c_cflag & CRTSCTS), C.Crtscts);
    EXPECT_EQ(bool(T.c_iflag & IXON), C.Ixon);
    EXPECT_EQ(bool(T.c_iflag & IXOFF), C.Ixoff);
    EXPECT_FALSE(T.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(T.c_iflag & ICRNL);
    EXPECT_FALSE(T.c_oflag & OPOST);
    EXPECT_TRUE(T.c_cflag & CLOCAL);
    // Back from the record: the frame as Linux has it (1.5 stop bits are 2), never flow control.
    const int Lines = TIOCM_DTR;
    const TLineSettings Back = LineOfTermios(T, C.Baud, &Lines);
    EXPECT_EQ(Back.BaudRate, C.Baud);
    EXPECT_EQ(Back.DataBits, C.ByteSize);
    EXPECT_EQ(Back.Parity, C.Parity);
    EXPECT_EQ(Back.StopBits, C.Cstopb ? TWOSTOPBITS : ONESTOPBIT);
    EXPECT_FALSE(Back.CtsFlow);
    EXPECT_EQ(Back.Dtr, DTR_CONTROL_ENABLE);
    EXPECT_EQ(Back.Rts, RTS_CONTROL_DISABLE);
  }
  termios T{};
  TLineSettings Bad;
  Bad.DataBits = 9;
  EXPECT_FALSE(PutLineInTermios(Bad, T));
  Bad = TLineSettings{};
  Bad.Parity = 5;
  EXPECT_FALSE(PutLineInTermios(Bad, T));
}

TEST_F(TtyTest, SettingsReachTheTermios) {
  auto Device = OpenTtyDevice(FPath);
  ASSERT_TRUE(Device) << LastErrorMessage();
  for (const TStateCase& C : StateCases) {
    SCOPED_TRACE(C.What);
    DCB Dcb{};
    ASSERT_TRUE(GetState(*Device, Dcb));
    Dcb.BaudRate = C.Baud;
    Dcb.ByteSize = C.ByteSize;
    Dcb.Parity = C.Parity;
    Dcb.StopBits = C.StopBits;
    Dcb.Flags = fBinary | C.Flags;
    ASSERT_TRUE(SetState(*Device, Dcb)) << LastErrorMessage();

    const termios T = SlaveTermios();
    unsigned Baud = 0;
    ASSERT_EQ(Termios2GetSpeed(FSlave, &Baud), 0);
    EXPECT_EQ(Baud, C.Baud);
    EXPECT_EQ(bool(T.c_cflag & CSTOPB), C.Cstopb);
    EXPECT_EQ(bool(T.c_cflag & CRTSCTS), C.Crtscts);
    EXPECT_EQ(bool(T.c_iflag & IXON), C.Ixon);
    EXPECT_EQ(bool(T.c_iflag & IXOFF), C.Ixoff);
    EXPECT_FALSE(T.c_lflag & (ICANON | ECHO | ISIG));  // settings keep the raw mode
    EXPECT_FALSE(T.c_iflag & ICRNL);
    EXPECT_FALSE(T.c_oflag & OPOST);

    // A pty is forced to 8 bits without parity: what is read back is what it keeps, so that
    // a frame it dropped is not announced as taken.
    const TLineSettings Kept = LineOfTermios(T, C.Baud, nullptr);
    DCB Back{};
    ASSERT_TRUE(GetState(*Device, Back));
    EXPECT_EQ(Back.BaudRate, C.Baud);
    EXPECT_EQ(Back.ByteSize, Kept.DataBits);
    EXPECT_EQ(Back.Parity, Kept.Parity);
    EXPECT_EQ(Back.StopBits, C.StopBits);
    EXPECT_EQ(Back.Flags, Dcb.Flags);
  }
}

TEST_F(TtyTest, BytesPassUnchangedBothWays) {
  TEnvGuard Map("ZAVO_COM4", FPath);
  const HANDLE Port = CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, 0);
  ASSERT_NE(Port, INVALID_HANDLE_VALUE) << LastErrorMessage();
  OVERLAPPED ReadOvl{}, WriteOvl{};

  // Out: what the port writes comes out of the master byte for byte.
  DWORD Count = 0;
  ASSERT_TRUE(WriteFile(Port, Binary.data(), Binary.size(), &Count, &WriteOvl));
  ASSERT_TRUE(GetOverlappedResult(Port, &WriteOvl, &Count, true));
  EXPECT_EQ(Count, Binary.size());
  ASSERT_TRUE(FlushFileBuffers(Port));
  EXPECT_EQ(ReadMaster(Binary.size()), Binary);

  // In: a read never waits, and then gets what the master sent, with its count.
  char Buf[64];
  ASSERT_TRUE(ReadFile(Port, Buf, sizeof Buf, &Count, &ReadOvl));
  ASSERT_TRUE(GetOverlappedResult(Port, &ReadOvl, &Count, true));
  EXPECT_EQ(Count, 0u);
  ASSERT_EQ(write(FMaster, Binary.data(), Binary.size()), ssize_t(Binary.size()));
  std::string In;
  while (In.size() < Binary.size() && WaitCommInput(Port, 5000)) {
    COMSTAT Stat{};
    DWORD Errors = 0;
    ASSERT_TRUE(ClearCommError(Port, &Errors, &Stat));
    EXPECT_GT(Stat.cbInQue, 0u);
    ASSERT_TRUE(ReadFile(Port, Buf, sizeof Buf, &Count, &ReadOvl));
    ASSERT_TRUE(GetOverlappedResult(Port, &ReadOvl, &Count, false));
    In.append(Buf, Count);
  }
  EXPECT_EQ(In, Binary);

  COMMPROP Prop{};
  ASSERT_TRUE(GetCommProperties(Port, &Prop));
  EXPECT_EQ(Prop.dwCurrentTxQueue, 4096u);
  EXPECT_EQ(Prop.dwCurrentRxQueue, 4096u);
  EXPECT_TRUE(CloseHandle(Port));
}

TEST_F(TtyTest, ASecondOpenIsBusyUntilTheFirstCloses) {
  auto First = OpenTtyDevice(FPath);
  ASSERT_TRUE(First) << LastErrorMessage();
  EXPECT_FALSE(OpenTtyDevice(FPath));
  EXPECT_EQ(GetLastError(), DWORD{EBUSY});
  EXPECT_EQ(LastErrorMessage(), "System Error.  Code: 16.\r\nDevice or resource busy: " + FPath + "\r\n");

  // Closing gives the hold back, even to a privileged process that TIOCEXCL does not stop.
  First.reset();
  EXPECT_TRUE(OpenTtyDevice(FPath)) << LastErrorMessage();
}

TEST_F(TtyTest, TwoOpenersAtOnceNeverBothGetThePort) {
  // Checking TIOCEXCL and then setting it leaves a gap that two openers can both pass; the
  // lock taken first closes it.
  int Both = 0;
  for (int Try = 0; Try < 2000; ++Try) {
    std::unique_ptr<TCommDevice> A, B;
    std::thread Other([&] { B = OpenTtyDevice(FPath); });
    A = OpenTtyDevice(FPath);
    Other.join();
    if (A && B) ++Both;
    ASSERT_TRUE(A || B) << "neither opened: " << LastErrorMessage();
  }
  EXPECT_EQ(Both, 0);
}

TEST_F(TtyTest, APortLockedByAnotherProgramIsBusy) {
  // Terminal programs hold a port with flock and no TIOCEXCL.
  const int Holder = open(FPath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(Holder, 0);
  ASSERT_EQ(flock(Holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(OpenTtyDevice(FPath));
  EXPECT_EQ(GetLastError(), DWORD{EBUSY});
  close(Holder);
  EXPECT_TRUE(OpenTtyDevice(FPath)) << LastErrorMessage();
}

TEST_F(TtyTest, ClosingLeavesTheTtyAsItWasFound) {
  // Cooked, echoing, at 38400 with CTS flow control, as another program may have left it.
  termios Found = SlaveTermios();
  Found.c_lflag |= ICANON | ECHO;
  Found.c_oflag |= OPOST;
  Found.c_cflag |= CRTSCTS;
  cfsetspeed(&Found, B38400);
  ASSERT_EQ(tcsetattr(FSlave, TCSANOW, &Found), 0);
  Found = SlaveTermios();
  {
    auto Device = OpenTtyDevice(FPath);
    ASSERT_TRUE(Device) << LastErrorMessage();
    // That flow control is not this run's: it starts without, and says so.
    DCB Dcb{};
    ASSERT_TRUE(GetState(*Device, Dcb));
    EXPECT_FALSE(Dcb.Flags & fOutxCtsFlow);
    EXPECT_EQ((Dcb.Flags & fRtsControl) >> 12, DWORD{RTS_CONTROL_ENABLE});
    EXPECT_FALSE(SlaveTermios().c_cflag & CRTSCTS);
    Dcb.BaudRate = 250000;
    ASSERT_TRUE(SetState(*Device, Dcb)) << LastErrorMessage();
    EXPECT_FALSE(SlaveTermios().c_lflag & ICANON);
  }
  const termios After = SlaveTermios();
  EXPECT_EQ(After.c_iflag, Found.c_iflag);
  EXPECT_EQ(After.c_oflag, Found.c_oflag);
  EXPECT_EQ(After.c_cflag, Found.c_cflag);
  EXPECT_EQ(After.c_lflag, Found.c_lflag);
  EXPECT_EQ(cfgetospeed(&After), speed_t{B38400});
  int Held = 1;
  ASSERT_EQ(ioctl(FSlave, TIOCGEXCL, &Held), 0);
  EXPECT_EQ(Held, 0);
}

// A signal's restore may come at any moment of an open: once the open has taken the exclusive
// hold, the restore gives it up, and puts the settings back, however soon after it comes. A
// restore for the process's end comes before an open, which then sets nothing.
TEST_F(TtyTest, ARestoreThatComesDuringTheOpenLeavesNothingBehind) {
  termios Found = SlaveTermios();
  Found.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(FSlave, TCSANOW, &Found), 0);
  Found = SlaveTermios();
  std::thread Restorer;
  struct TSeamGuard {
    ~TSeamGuard() { SetTtyDriverSeam({}); }
  } Guard;
  TTtyDriverSeam Seam;
  Seam.WhileExclusive = [&Restorer] {
    Restorer = std::thread([] { RestoreOpenTtys(); });
    // The signal's thread runs on meanwhile: its restore has every chance to come first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  SetTtyDriverSeam(Seam);
  auto Device = OpenTtyDevice(FPath);
  ASSERT_TRUE(Device) << LastErrorMessage();
  ASSERT_TRUE(Restorer.joinable());
  Restorer.join();
  int Held = 1;
  ASSERT_EQ(ioctl(FSlave, TIOCGEXCL, &Held), 0);
  EXPECT_EQ(Held, 0);
  EXPECT_EQ(SlaveTermios().c_lflag, Found.c_lflag);
  Device.reset();

  SetTtyDriverSeam({});
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        // And a change that comes after it, from a thread still running on, is not made.
        auto Device = OpenTtyDevice(FPath);
        TLineSettings Line;
        if (!Device || !Device->GetLine(Line)) std::_Exit(2);
        Line.BaudRate = 9600;
        RestoreOpenTtys(true);
        const bool Changed = Device->SetLine(Line) || GetLastError() != DWORD{EINTR};
        const bool Opened = OpenTtyDevice(FPath) != nullptr;
        std::_Exit(!Opened && GetLastError() == DWORD{EINTR} && !Changed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ASSERT_EQ(ioctl(FSlave, TIOCGEXCL, &Held), 0);
  EXPECT_EQ(Held, 0);
  EXPECT_EQ(SlaveTermios().c_lflag, Found.c_lflag);
  EXPECT_EQ(SlaveTermios().c_cflag, Found.c_cflag);
}

// The kernel takes TIOCSBRK on a pty and sends nothing (no break reaches the master): the
// device says it has no break rather than count one sent. IGNBRK it takes, through every
// setting, and the close puts back the flags found.
TEST_F(TtyTest, APtySendsNoBreakButKeepsIgnoringBreaks) {
  const tcflag_t Found = SlaveTermios().c_iflag;
  {
    auto Device = OpenTtyDevice(FPath);
    ASSERT_TRUE(Device) << LastErrorMessage();
    for (const bool On : {true, false}) {
      EXPECT_FALSE(Device->SetBreak(On));
      EXPECT_EQ(GetLastError(), ErrorNotSupported);
    }
    EXPECT_FALSE(SlaveTermios().c_iflag & IGNBRK);
    ASSERT_TRUE(Device->SetBreakIgnored(true)) << LastErrorMessage();
    EXPECT_TRUE(SlaveTermios().c_iflag & IGNBRK);
    DCB Dcb{};
    ASSERT_TRUE(GetState(*Device, Dcb));
    Dcb.BaudRate = 19200;
    ASSERT_TRUE(SetState(*Device, Dcb)) << LastErrorMessage();
    EXPECT_TRUE(SlaveTermios().c_iflag & IGNBRK) << "a setting dropped IGNBRK";
  }
  EXPECT_EQ(SlaveTermios().c_iflag, Found);
}

TEST_F(TtyTest, AnOpenThatFailsLateLeavesThePortFree) {
  // The first apply is refused after the device was opened: the port must not stay held.
  TFakeDevice Fake;
  Fake.Fail(fcSetLine, EINVAL);
  {
    TOpenerGuard Opener([Fake, Path = FPath](const std::string&) -> std::unique_ptr<TCommDevice> {
      auto Tty = OpenTtyDevice(Path);
      if (!Tty) return nullptr;
      return Fake.Open(std::move(Tty));
    });
    EXPECT_THROW(TComPort("COM4: BAUD=19200", {ooRead, ooWrite, ooOverlapped}), EOSError);
  }
  EXPECT_TRUE(OpenTtyDevice(FPath)) << LastErrorMessage();
}

TEST_F(TtyTest, ModemLineCallsFailWithTheOsErrorOnAPty) {
  TEnvGuard Map("ZAVO_COM4", FPath);
  const HANDLE Port = CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, 0);
  ASSERT_NE(Port, INVALID_HANDLE_VALUE) << LastErrorMessage();
  for (DWORD Func : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
    SCOPED_TRACE(Func);
    SetLastError(0);
    EXPECT_FALSE(EscapeCommFunction(Port, Func));
    EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
  }
  EXPECT_TRUE(SetCommMask(Port, EV_CTS));
  OVERLAPPED Ovl{};
  DWORD Mask = 0, Count = 0;
  EXPECT_FALSE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
  EXPECT_FALSE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
  EXPECT_TRUE(CloseHandle(Port));
}

TEST_F(TtyTest, AFailedOpenNamesTheDevice) {
  const struct {
    const char* Path;
    const char* Message;
  } Cases[] = {
      {"/nonexistent/ttyZ", "System Error.  Code: 2.\r\nNo such file or directory: /nonexistent/ttyZ\r\n"},
      {"/dev/null", "System Error.  Code: 25.\r\nInappropriate ioctl for device: /dev/null\r\n"},
  };
  for (const auto& C : Cases) {
    TEnvGuard Map("ZAVO_COM7", C.Path);
    EXPECT_EQ(CreateFileA("COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastErrorMessage(), C.Message);
  }
}

TEST(CommPortName, ABadLoopbackOptionIsNamed) {
  TEnvGuard Map("ZAVO_COM5", "loop:bogus");
  try {
    CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ADD_FAILURE() << "opened";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Invalid loop-back option: bogus\r\n");
  }
}

TEST(CommPortName, TheKernelsConsoleIsNoPortByDefault) {
  // No device of any machine: COM99999's default cannot be there.
  const std::string Far = DefaultCommDevicePath(99999);
  const std::vector<std::string> Consoles = {"/dev/tty0", Far};
  const std::string Refusal = "COM99999 is " + Far + ", the kernel's console: name it as " + Far +
                              " or set ZAVO_COM99999=" + Far + " if it is really meant\r\n";
  const struct {
    const char* Name;
    const char* Mapping;  // ZAVO_COM99999, or null for unset
    std::string Refusal;
  } Cases[] = {
      {"COM99999", nullptr, Refusal},
      {"com99999", nullptr, Refusal},
      {"COM99999", "", Refusal},  // set but empty is unset
      {"COM99999", Far.c_str(), ""},  // named by the user
      {"COM99999", "loop", ""},
      {Far.c_str(), nullptr, ""},  // a device path is what the user named
      {"COM99998", nullptr, ""},  // a default device that is no console
      {"COM1", nullptr, ""},  // the virtual consoles' tty0 is no COMn's default
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + " " + (C.Mapping ? C.Mapping : "(unset)"));
    TEnvGuard Env;
    if (C.Mapping) Env.Set("ZAVO_COM99999", C.Mapping);
    Env.Unset("ZAVO_COM1");
    EXPECT_EQ(KernelConsoleRefusal(C.Name, Consoles), C.Refusal);
  }
}

TEST_F(TtyTest, OpeningRefusesTheKernelsConsoleOnlyByDefault) {
  // The fake console list names this pty as well: named by its path or by ZAVO_COMn it opens.
  TTempDir Root;
  std::filesystem::create_directories(Root.Path() + "/sys/class/tty/console");
  const std::string Far = DefaultCommDevicePath(99999);  // no device of any machine
  Root.WriteFile("sys/class/tty/console/active", "tty0 " + FPath.substr(5) + " " + Far.substr(5) + "\n");
  TConsoleRootGuard Guard(Root.Path());
  ASSERT_EQ(std::getenv("ZAVO_COM99999"), nullptr);
  try {
    const HANDLE Port =
        CreateFileA("COM99999", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ADD_FAILURE() << "not refused: "
                  << (Port == INVALID_HANDLE_VALUE ? LastErrorMessage() : "opened");
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "COM99999 is " + Far + ", the kernel's console: name it as " + Far +
                             " or set ZAVO_COM99999=" + Far + " if it is really meant\r\n");
  }
  TEnvGuard Map("ZAVO_COM7", FPath);
  for (const std::string& Name : {std::string("COM7"), FPath}) {
    const HANDLE Port =
        CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    EXPECT_NE(Port, INVALID_HANDLE_VALUE) << Name << ": " << LastErrorMessage();
    if (Port != INVALID_HANDLE_VALUE) CloseHandle(Port);
  }
}

TEST_F(TtyTest, APortNameIsComAndAllItsDigits) {
  TEnvGuard Com1("ZAVO_COM1", "/nonexistent/com1");
  TEnvGuard Com3("ZAVO_COM3", FPath);
  TEnvGuard Com12("ZAVO_COM12", FPath);
  const struct {
    const char* Name;
    bool Opens;
    const char* Context;  // of the failure
  } Cases[] = {
      {"COM3", true, ""},
      {"com3", true, ""},
      {"Com3", true, ""},
      {"COM12", true, ""},  // COM12's mapping, not COM1's
      {"COM012", true, ""},
      {"COM1", false, "/nonexistent/com1"},
      {"COM3:", false, "COM3:"},
      {"COM 3", false, "COM 3"},
      {"COM", false, "COM"},
      {"COMX", false, "COMX"},
      {"COM0", false, "COM0"},
      {"LPT1", false, "LPT1"},
      {"", false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const HANDLE Port =
        CreateFileA(C.Name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    if (C.Opens) {
      EXPECT_NE(Port, INVALID_HANDLE_VALUE) << LastErrorMessage();
      if (Port != INVALID_HANDLE_VALUE) CloseHandle(Port);
    } else {
      EXPECT_EQ(Port, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), DWORD{ENOENT});
      EXPECT_EQ(GetLastErrorContext(), C.Context);
    }
  }
}

TEST(CommPortName, DevicePathFollowsTheMappingOrTheUsualDevice) {
  TEnvGuard Env;
  Env.Set("ZAVO_COM12", "/dev/pts/99").Set("ZAVO_COM2", "").Unset("ZAVO_COM1").Unset("ZAVO_COM10");
  const struct {
    const char* Name;
    const char* Path;
  } Cases[] = {
      {"COM1", "/dev/ttyS0"}, {"COM2", "/dev/ttyS1"}, {"com10", "/dev/ttyS9"}, {"COM12", "/dev/pts/99"}, {"LPT1", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(CommDevicePath(C.Name), C.Path) << C.Name;
}

}  // namespace
