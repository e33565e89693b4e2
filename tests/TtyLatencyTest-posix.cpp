// The tty device's latency setting and its low-latency flag: on a pty as it is, and on a pty
// whose driver the test stands in for (a flag that the driver takes, ignores or refuses, and a
// latency timer in a sysfs of the test's own), so that the flag's put-back is seen without hardware.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"
#include "platform/Comm.h"
#include "platform/devices/CommDevice.h"
#include "platform/devices/TtyDevice-posix.h"

using namespace platform;

namespace {

/// A driver's serial settings as the test holds them: each call answered or failed as chosen,
/// the writes counted.
struct TFakeSerialDriver {
  int Flags = 0;
  int GetError = 0;  // errno for TIOCGSERIAL; 0 answers it
  int SetError = 0;  // errno for TIOCSSERIAL; 0 takes it
  bool Ignores = false;  // takes TIOCSSERIAL and keeps its flags
  int Writes = 0;  // TIOCSSERIAL calls, refused ones too

  int Call(unsigned long Request, serial_struct& Info) {
    const bool Get = Request == TIOCGSERIAL;
    if (!Get) ++Writes;
    if (const int Error = Get ? GetError : SetError) {
      errno = Error;
      return -1;
    }
    if (Get) {
      Info = serial_struct{};
      Info.flags = Flags;
    } else if (!Ignores) {
      Flags = Info.flags;
    }
    return 0;
  }
};

/// Makes the tty device reach Driver (when given) and read sysfs below SysRoot for its lifetime.
class TDriverSeamGuard {
public:
  explicit TDriverSeamGuard(TFakeSerialDriver* Driver, const std::string& SysRoot = "") {
    TTtyDriverSeam Seam;
    if (Driver)
      Seam.SerialIoctl = [Driver](int, unsigned long Request, serial_struct& Info) {
        return Driver->Call(Request, Info);
      };
    Seam.SysRoot = SysRoot;
    SetTtyDriverSeam(std::move(Seam));
  }
  ~TDriverSeamGuard() { SetTtyDriverSeam(TTtyDriverSeam{}); }
  TDriverSeamGuard(const TDriverSeamGuard&) = delete;
  TDriverSeamGuard& operator=(const TDriverSeamGuard&) = delete;
};

/// Gives the pty at PtyPath a latency timer reading Text below Root, where sysfs would keep it.
void WriteLatencyTimer(const TTempDir& Root, const std::string& PtyPath, const std::string& Text) {
  const std::string Name = std::filesystem::path(PtyPath).filename().string();
  const std::string Dir = "sys/class/tty/" + Name + "/device";
  std::filesystem::create_directories(Root.Path() + "/" + Dir);
  Root.WriteFile(Dir + "/latency_timer", Text);
}

TEST(TtyLatency, APtyHasNoLatencySettingAndNoFlagToSet) {
  TPty Pty;
  auto Device = OpenTtyDevice(Pty.Path());
  ASSERT_TRUE(Device);
  TLatencySetting Setting;
  SetLastError(0);
  EXPECT_FALSE(Device->GetLatencySetting(Setting));
  EXPECT_EQ(GetLastError(), ErrorNotSupported);
  SetLastError(0);
  EXPECT_FALSE(Device->SetLowLatency(true));
  EXPECT_EQ(GetLastError(), ErrorNotSupported);
  EXPECT_EQ(GetLastErrorContext(), Pty.Path());
  EXPECT_TRUE(Device->SetLowLatency(false));
}

TEST(TtyLatency, TheSettingIsWhatTheDriverHas) {
  const int Lowlat = ASYNC_LOW_LATENCY;
  const struct {
    const char* What;
    const char* Timer;  // the sysfs file's text, null for none
    int GetError;  // TIOCGSERIAL's errno; ENOTTY is a pty's own answer
    int Flags;
    bool ThroughLink;  // opened by a link to the node, as /dev/serial/by-id names adapters
    DWORD Error;  // 0 when the setting is told
    bool HasTimer;
    int TimerMs;
    bool HasLowLatency, LowLatency;
  } Cases[] = {
      {"neither", nullptr, ENOTTY, 0, false, ErrorNotSupported, false, 0, false, false},
      {"a timer alone", "16\n", ENOTTY, 0, false, 0, true, 16, false, false},
      {"a timer found through a link", "16\n", ENOTTY, 0, true, 0, true, 16, false, false},
      {"a flag alone, off", nullptr, 0, ASYNC_SKIP_TEST, false, 0, false, 0, true, false},
      {"both, as ftdi_sio with the flag on", "1\n", 0, Lowlat, false, 0, true, 1, true, true},
      {"a timer that is no number", "x\n", ENOTTY, 0, false, EIO, false, 0, false, false},
      {"the flag unreadable for another reason", nullptr, EIO, 0, false, EIO, false, 0, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TPty Pty;
    TTempDir Root;
    if (C.Timer) WriteLatencyTimer(Root, Pty.Path(), C.Timer);
    TFakeSerialDriver Driver;
    Driver.GetError = C.GetError;
    Driver.Flags = C.Flags;
    TDriverSeamGuard Seam(&Driver, Root.Path());
    std::string Path = Pty.Path();
    if (C.ThroughLink) {
      Path = Root.Path() + "/usb-FTDI_FT232R-if00-port0";
      std::filesystem::create_symlink(Pty.Path(), Path);
    }
    auto Device = OpenTtyDevice(Path);
    ASSERT_TRUE(Device);
    TLatencySetting Setting;
    SetLastError(0);
    const bool Told = Device->GetLatencySetting(Setting);
    EXPECT_EQ(Told, C.Error == 0);
    if (!Told) {
      EXPECT_EQ(GetLastError(), C.Error);
      continue;
    }
    EXPECT_EQ(Setting.HasTimer, C.HasTimer);
    EXPECT_EQ(Setting.TimerMs, C.TimerMs);
    EXPECT_EQ(Setting.HasLowLatency, C.HasLowLatency);
    EXPECT_EQ(Setting.LowLatency, C.LowLatency);
  }
}

TEST(TtyLatency, TheFlagIsSetAndPutBackAsFoundOnEveryWayOut) {
  const int Other = ASYNC_SKIP_TEST;  // a flag of the driver's that nothing here may change
  const int Lowlat = ASYNC_LOW_LATENCY;
  const struct {
    const char* What;
    int Found;  // the driver's flags at the open
    int GetError, SetError;
    bool Ignores;
    bool On;  // asked for
    DWORD Error;  // 0 for success
    int During;  // the driver's flags after the call
    int Writes;  // TIOCSSERIAL calls, the put-back's included
  } Cases[] = {
      {"set where it was off", Other, 0, 0, false, true, 0, Other | Lowlat, 2},
      {"cleared where it was on", Other | Lowlat, 0, 0, false, false, 0, Other, 2},
      {"already as asked: nothing written", Lowlat, 0, 0, false, true, 0, Lowlat, 0},
      {"ignored: the flag does not read back", Other, 0, 0, true, true, ErrorNotSupported, Other, 1},
      {"refused by the driver", Other, 0, EINVAL, false, true, ErrorNotSupported, Other, 1},
      {"no serial settings at all", 0, ENOTTY, 0, false, true, ErrorNotSupported, 0, 0},
      {"cleared where there is none", 0, ENOTTY, 0, false, false, 0, 0, 0},
      {"not permitted is that error", Other, 0, EPERM, false, true, DWORD{EPERM}, Other, 1},
      {"unreadable for another reason", Other, EIO, 0, false, true, DWORD{EIO}, Other, 0},
  };
  for (const bool BySignal : {false, true}) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (BySignal ? ", on a signal's way out" : ", at the close"));
      TPty Pty;
      TFakeSerialDriver Driver;
      Driver.Flags = C.Found;
      Driver.GetError = C.GetError;
      Driver.SetError = C.SetError;
      Driver.Ignores = C.Ignores;
      TDriverSeamGuard Seam(&Driver);
      auto Device = OpenTtyDevice(Pty.Path());
      ASSERT_TRUE(Device);
      SetLastError(0);
      EXPECT_EQ(Device->SetLowLatency(C.On), C.Error == 0);
      if (C.Error) {
        EXPECT_EQ(GetLastError(), C.Error);
        EXPECT_EQ(GetLastErrorContext(), Pty.Path());
      }
      EXPECT_EQ(Driver.Flags, C.During);
      // What a signal's way out does while the device is still open; its close then adds nothing.
      if (BySignal) {
        RestoreOpenTtys();
        EXPECT_EQ(Driver.Flags, C.Found);
      }
      Device.reset();
      EXPECT_EQ(Driver.Flags, C.Found);
      EXPECT_EQ(Driver.Writes, C.Writes);
    }
  }
}

TEST(TtyLatency, AnOpenWithoutTheFlagNeverWritesTheSerialSettings) {
  TPty Pty;
  TFakeSerialDriver Driver;
  Driver.Flags = ASYNC_LOW_LATENCY;  // left on by another program: not this run's to change
  TDriverSeamGuard Seam(&Driver);
  auto Device = OpenTtyDevice(Pty.Path());
  ASSERT_TRUE(Device);
  TLatencySetting Setting;
  EXPECT_TRUE(Device->GetLatencySetting(Setting));
  RestoreOpenTtys();
  Device.reset();
  EXPECT_EQ(Driver.Writes, 0);
  EXPECT_EQ(Driver.Flags, ASYNC_LOW_LATENCY);
}

TEST(TtyLatency, LowLatencyOnAPtyEndsTheRunBeforeItStartsAndLeavesTheTtyAsFound) {
  TPty Pty(true);
  const termios Found = Pty.Cook();
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TProgramResult R = RunProgram({"LOWLATENCY", "SEND=0,255", "COUNT=256", "ERR"}, Options);
  EXPECT_EQ(R.Status, 1) << R.Err;
  const std::string Message = Pty.Path() +
      " has no low-latency mode that its driver takes (ASYNC_LOW_LATENCY): LOWLATENCY cannot be set there\r\n";
  ASSERT_GE(R.Err.size(), Message.size()) << R.Err;
  EXPECT_EQ(R.Err.substr(R.Err.size() - Message.size()), Message);
  EXPECT_EQ(R.Err.find("BYTES SEND"), std::string::npos) << R.Err;
  EXPECT_EQ(Pty.Echoed(), 0) << "nothing may be sent once the run is refused";
  termios After{};
  ASSERT_EQ(tcgetattr(Pty.Slave(), &After), 0);
  EXPECT_EQ(After.c_iflag, Found.c_iflag);
  EXPECT_EQ(After.c_oflag, Found.c_oflag);
  EXPECT_EQ(After.c_cflag, Found.c_cflag);
  EXPECT_EQ(After.c_lflag, Found.c_lflag);
  EXPECT_EQ(cfgetospeed(&After), speed_t{B38400});
}

}  // namespace
