// The tty device's RS-485 mode on a pty whose driver the test stands in for (one that takes the
// mode, clamps its delays, ignores or refuses it), so that the put-back of the driver's own
// configuration is seen without hardware; and RS485 on a plain pty, which has no such mode.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"
#include "platform/Comm.h"
#include "platform/devices/CommDevice.h"
#include "platform/devices/TtyDevice-posix.h"

using namespace platform;

namespace {

/// A driver's RS-485 configuration as the test holds it: each call answered or failed as
/// chosen, the delays clamped as serial drivers do, the writes counted.
struct TFakeRs485Driver {
  serial_rs485 Config{};
  int GetError = 0;  // errno for TIOCGRS485; 0 answers it
  int SetError = 0;  // errno for TIOCSRS485; 0 takes it
  bool Ignores = false;  // takes TIOCSRS485 and keeps its configuration
  unsigned MaxDelay = 100;
  int Writes = 0;  // TIOCSRS485 calls, refused ones too

  int Call(unsigned long Request, serial_rs485& Info) {
    const bool Get = Request == TIOCGRS485;
    if (!Get) ++Writes;
    if (const int Error = Get ? GetError : SetError) {
      errno = Error;
      return -1;
    }
    if (Get) {
      Info = Config;
    } else if (!Ignores) {
      Config = Info;
      Config.delay_rts_before_send = std::min(Config.delay_rts_before_send, MaxDelay);
      Config.delay_rts_after_send = std::min(Config.delay_rts_after_send, MaxDelay);
    }
    return 0;
  }
};

/// Makes the tty device reach Driver for its lifetime.
class TRs485SeamGuard {
public:
  explicit TRs485SeamGuard(TFakeRs485Driver& Driver) {
    TTtyDriverSeam Seam;
    Seam.Rs485Ioctl = [&Driver](int, unsigned long Request, serial_rs485& Info) {
      return Driver.Call(Request, Info);
    };
    SetTtyDriverSeam(std::move(Seam));
  }
  ~TRs485SeamGuard() { SetTtyDriverSeam(TTtyDriverSeam{}); }
  TRs485SeamGuard(const TRs485SeamGuard&) = delete;
  TRs485SeamGuard& operator=(const TRs485SeamGuard&) = delete;
};

serial_rs485 Config(std::uint32_t Flags, unsigned Before = 0, unsigned After = 0) {
  serial_rs485 C{};
  C.flags = Flags;
  C.delay_rts_before_send = Before;
  C.delay_rts_after_send = After;
  return C;
}

TRs485Setting Mode(bool OnSend, unsigned Before, unsigned After) {
  TRs485Setting S;
  S.Enabled = true;
  S.RtsOnSend = OnSend;
  S.DelayBeforeMs = Before;
  S.DelayAfterMs = After;
  return S;
}

void ExpectConfig(const serial_rs485& Got, const serial_rs485& Expected) {
  EXPECT_EQ(Got.flags, Expected.flags);
  EXPECT_EQ(Got.delay_rts_before_send, Expected.delay_rts_before_send);
  EXPECT_EQ(Got.delay_rts_after_send, Expected.delay_rts_after_send);
}

TEST(TtyRs485, TheModeIsSetReadBackAndPutBackAsFoundOnEveryWayOut) {
  // A flag of the board's that nothing here may change, and a configuration left by another
  // program, which the close must give back as it was.
  const std::uint32_t Bus = SER_RS485_TERMINATE_BUS;
  const std::uint32_t On = SER_RS485_ENABLED;
  const serial_rs485 Left = Config(Bus | SER_RS485_RTS_AFTER_SEND, 7, 8);
  const struct {
    const char* What;
    serial_rs485 Found;
    int GetError, SetError;
    bool Ignores;
    TRs485Setting Want;
    DWORD Error;  // 0 for success
    TRs485Setting Got;
    serial_rs485 During;
    int Writes;  // TIOCSRS485 calls, the put-back's included
  } Cases[] = {
      {"taken as asked", Config(Bus), 0, 0, false, Mode(true, 1, 0), 0, Mode(true, 1, 0),
       Config(Bus | On | SER_RS485_RTS_ON_SEND, 1, 0), 2},
      {"RTS low while sending", Left, 0, 0, false, Mode(false, 0, 5), 0, Mode(false, 0, 5),
       Config(Bus | On | SER_RS485_RTS_AFTER_SEND, 0, 5), 2},
      {"the polarity turned round", Left, 0, 0, false, Mode(true, 2, 2), 0, Mode(true, 2, 2),
       Config(Bus | On | SER_RS485_RTS_ON_SEND, 2, 2), 2},
      {"delays clamped by the driver", Config(0), 0, 0, false, Mode(true, 500, 1000), 0,
       Mode(true, 100, 100), Config(On | SER_RS485_RTS_ON_SEND, 100, 100), 2},
      {"no RS-485 configuration, as a pty", Config(0), ENOTTY, 0, false, Mode(true, 1, 0),
       ErrorNotSupported, {}, Config(0), 0},
      {"refused by the driver", Left, 0, EINVAL, false, Mode(true, 1, 0), ErrorNotSupported, {},
       Left, 2},
      {"ignored: the mode does not read back", Config(Bus), 0, 0, true, Mode(true, 1, 0),
       ErrorNotSupported, {}, Config(Bus), 2},
      {"not permitted is that error", Left, 0, EPERM, false, Mode(true, 1, 0), DWORD{EPERM}, {},
       Left, 2},
  };
  for (const bool BySignal : {false, true}) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (BySignal ? ", on a signal's way out" : ", at the close"));
      TPty Pty;
      TFakeRs485Driver Driver;
      Driver.Config = C.Found;
      Driver.GetError = C.GetError;
      Driver.SetError = C.SetError;
      Driver.Ignores = C.Ignores;
      TRs485SeamGuard Seam(Driver);
      auto Device = OpenTtyDevice(Pty.Path());
      ASSERT_TRUE(Device);
      SetLastError(0);
      TRs485Setting Got;
      EXPECT_EQ(Device->SetRs485(C.Want, Got), C.Error == 0);
      if (C.Error) {
        EXPECT_EQ(GetLastError(), C.Error);
        EXPECT_EQ(GetLastErrorContext(), Pty.Path());
      } else {
        EXPECT_EQ(Got, C.Got);
      }
      ExpectConfig(Driver.Config, C.During);
      // What a signal's way out does while the device is still open; its close then adds nothing.
      if (BySignal) {
        RestoreOpenTtys();
        ExpectConfig(Driver.Config, C.Found);
      }
      Device.reset();
      ExpectConfig(Driver.Config, C.Found);
      EXPECT_EQ(Driver.Writes, C.Writes);
    }
  }
}

// The RS-485 mode switches RTS itself: a later change of the line's RTS setting, RTS toggling
// among them, must not write the configuration found at the open over it.
TEST(TtyRs485, LineSettingsLaterLeaveTheModeAsSet) {
  for (const BYTE Rts : {BYTE(RTS_CONTROL_DISABLE), BYTE(RTS_CONTROL_ENABLE), BYTE(RTS_CONTROL_TOGGLE)}) {
    SCOPED_TRACE(int(Rts));
    TPty Pty;
    TFakeRs485Driver Driver;
    TRs485SeamGuard Seam(Driver);
    auto Device = OpenTtyDevice(Pty.Path());
    ASSERT_TRUE(Device);
    TRs485Setting Got;
    ASSERT_TRUE(Device->SetRs485(Mode(false, 3, 4), Got));
    TLineSettings Line;
    ASSERT_TRUE(Device->GetLine(Line));
    Line.Rts = Rts;
    ASSERT_TRUE(Device->SetLine(Line));
    ExpectConfig(Driver.Config, Config(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 3, 4));
    Device.reset();
    ExpectConfig(Driver.Config, Config(0));
  }
}

TEST(TtyRs485, AnOpenWithoutRs485NeverWritesTheConfiguration) {
  TPty Pty;
  TFakeRs485Driver Driver;
  Driver.Config = Config(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 1, 1);  // the board's own
  TRs485SeamGuard Seam(Driver);
  auto Device = OpenTtyDevice(Pty.Path());
  ASSERT_TRUE(Device);
  RestoreOpenTtys();
  Device.reset();
  EXPECT_EQ(Driver.Writes, 0);
}

TEST(TtyRs485, Rs485OnAPtyEndsTheRunBeforeItStartsAndLeavesTheTtyAsFound) {
  TPty Pty(true);
  const termios Found = Pty.Cook();
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TProgramResult R = RunProgram({"RS485=1,0", "SEND=0,255", "COUNT=256", "ERR"}, Options);
  EXPECT_EQ(R.Status, 1) << R.Err;
  const std::string Message =
      Pty.Path() + " has no RS-485 mode (TIOCSRS485): RS485 cannot be set there\r\n";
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
}

}  // namespace
