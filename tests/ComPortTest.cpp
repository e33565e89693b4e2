// TComPort's settings model and its use of the device, against the fake device.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ComPort/ComPort.h"
#include "platform/devices/CommDevice.h"
#include "FakeDevice.h"
#include "Seams.h"
#include "TestUtil.h"

using namespace platform;

namespace {

/// What the port asked of the device since Mark: line settings, escapes, writes, CTS waits
/// and drains.
class ComPortDevice : public ::testing::Test {
protected:
  // The fake records every call the port makes. FOpener is declared after it, so it is built from
  // a constructed fake and destroyed before it, and ports opened in a test reach this fake.
  TFakeDevice FFake;
  TOpenerGuard FOpener{FFake.Opener()};
  // Number of filtered log entries at the last Mark; Log returns only what came after that point.
  std::size_t FMark = 0;

  // Keeps only the five call kinds these tests judge, then drops the first FMark of them; std::min
  // keeps the start iterator inside the log if the log is shorter than the mark.
  std::vector<std::string> Log() const {
    const auto All = FFake.Log({fcSetLine, fcEscape, fcWrite, fcWaitCtsChange, fcDrain});
    return std::vector<std::string>(All.begin() + static_cast<std::ptrdiff_t>(std::min(FMark, All.size())), All.end());
  }
  void Mark() { FMark = FFake.Log({fcSetLine, fcEscape, fcWrite, fcWaitCtsChange, fcDrain}).size(); }

  // Marks after constructing, so the SetLine done while opening is left out of Log.
  std::unique_ptr<TComPort> OpenPort(const std::string& DeviceControl = "COM4: BAUD=19200") {
    auto Port = std::make_unique<TComPort>(DeviceControl, TOpenOptions{ooRead, ooWrite, ooOverlapped});
    Mark();
    return Port;
  }
};

}  // namespace

TEST(ComPortName, FromDeviceControl) {
  struct {
    const char* DeviceControl;
    const char* Name;
  } Cases[] = {
      {"com3: parity=e", "com3"},          // the prefix test ignores case, the name keeps it
      {"COM12: BAUD=9600", "COM12"},       // every digit counts, not just one
      {"COM2", "COM2"},
      {"DATA=7 PARITY=E", "COM1"},         // no port named
      {"", "COM1"},
      {"CO", "COM1"},
      {"COM: BAUD=9600", "COM:"},          // no number: opened as written, and fails visibly
  };
  for (const auto& C : Cases) EXPECT_EQ(PortNameOf(C.DeviceControl), C.Name) << C.DeviceControl;
}

// No case opens a device, so the setters only change FDCB.Flags and FChanged, which each case
// states before and after.
TEST(ComPortSettings, SettersOnAClosedPortOnlyRecord) {
  struct {
    const char* What;
    DWORD FlagsBefore;
    std::function<void(TComPort&)> Change;
    // fRtsControl sits at bit 12, so toggle (3) gives 0x3000 and the enable value 1 reads 0x1000,
    // which soft RTS clears; 0x0010 is the value 1 in the DTR field at bit 4.
    DWORD FlagsAfter;
    // False where the setter found the value already in place, as with the CTS flag already set or
    // the DTR field already 1.
    bool ChangedAfter;
  } Cases[] = {
      {"RTS field to toggle", 0, [](TComPort& P) { P.SetField(fRtsControl, 3); }, 0x3000, true},
      {"CTS flag already set", fOutxCtsFlow, [](TComPort& P) { P.SetFlag(fOutxCtsFlow, true); },
       fOutxCtsFlow, false},
      {"CTS flag cleared", fOutxCtsFlow | fBinary,
       [](TComPort& P) { P.SetFlag(fOutxCtsFlow, false); }, fBinary, true},
      {"even parity sets fParity", 0, [](TComPort& P) { P.SetParity(EVENPARITY); }, fParity, true},
      {"no parity clears fParity", fParity, [](TComPort& P) { P.SetParity(NOPARITY); }, 0, true},
      {"DTR field unchanged", 0x0010, [](TComPort& P) { P.SetField(fDtrControl, 1); }, 0x0010,
       false},
      {"soft RTS disables the RTS circuit", 0x1000, [](TComPort& P) { P.SetSoftRTS(true); }, 0,
       true},
      {"CTS per byte turns CTS handshaking on", 0, [](TComPort& P) { P.SetCtsPerByte(true); },
       fOutxCtsFlow, true},
      {"baud rate", 0, [](TComPort& P) { P.SetBaudRate(115200); }, 0, true},
  };
  for (const auto& C : Cases) {
    // An empty option set opens nothing, so IsOpen stays false throughout.
    TComPort Port("COM4", {});
    Port.FDCB.Flags = C.FlagsBefore;
    C.Change(Port);
    EXPECT_EQ(Port.FDCB.Flags, C.FlagsAfter) << C.What;
    EXPECT_EQ(Port.FChanged, C.ChangedAfter) << C.What;
    EXPECT_FALSE(Port.IsOpen());
  }
  TComPort Port("COM4", {});
  // RTS_CONTROL_TOGGLE reads back through Field as 3, the same value the first case set by number.
  Port.SetField(fRtsControl, RTS_CONTROL_TOGGLE);
  EXPECT_EQ(Port.Field(fRtsControl), 3u);
  Port.Purge({poRxClear});  // nothing to purge and nothing raised while closed
  EXPECT_FALSE(Port.HasInput());
}

// Describe writes one line per setting, each label padded so that values start at column 18 and
// each line ended by CRLF.
TEST(ComPortSettings, DescribeGivesNineLines) {
  TComPort Port("COM4", {});
  Port.FDCB.BaudRate = 230400;
  Port.FDCB.ByteSize = 8;
  Port.FDCB.StopBits = TWOSTOPBITS;
  // Toggle goes into the RTS field at bit 12; the DTR field at bit 4 is left at 0, so DTR reads
  // OFF.
  Port.FDCB.Flags = fBinary | fOutxCtsFlow | (RTS_CONTROL_TOGGLE << 12);
  EXPECT_EQ(Port.Describe(),
            "Baud:            230400\r\nParity:          NO\r\nData Bits:       8\r\n"
            "Stop Bits:       2\r\nCTS handshaking: ON\r\nDSR handshaking: OFF\r\n"
            "DSR sensitivity: OFF\r\nDTR circuit:     OFF\r\nRTS circuit:     TOGGLE\r\n");
  // A parity outside the named values is printed as its number, and stop-bit code 1 as 1.5.
  Port.FDCB.Parity = 7;
  Port.FDCB.StopBits = 1;
  Port.FDCB.Flags = fOutxDsrFlow | fDsrSensitivity | (DTR_CONTROL_HANDSHAKE << 4);
  EXPECT_EQ(Port.Describe(),
            "Baud:            230400\r\nParity:          7\r\nData Bits:       8\r\n"
            "Stop Bits:       1.5\r\nCTS handshaking: OFF\r\nDSR handshaking: ON\r\n"
            "DSR sensitivity: ON\r\nDTR circuit:     HANDSHAKE\r\nRTS circuit:     OFF\r\n");
}

TEST(ComPortSettings, DescribeShowsRatesBeyondTwoBillion) {
  TComPort Port("COM4", {});
  Port.FDCB.BaudRate = 3000000000u;
  // 29 characters are the 17-character label, ten digits and CRLF; the rate is above INT_MAX, so
  // this checks it is printed as unsigned.
  EXPECT_EQ(Port.Describe().substr(0, 29), "Baud:            3000000000\r\n");
}

// A driver may keep another rate without a word, or round the one asked for: the test runs
// only at a rate the line really has, and says which.
TEST(ComPortDeviceRates, WhatIsAnnouncedIsWhatTheDriverRuns) {
  struct TCase {
    const char* Name;
    // Maps the rate asked for to the rate the fake reports the line running.
    std::function<DWORD(DWORD)> Runs;
    DWORD Announced;  // 0: refused
  };
  // 246000 is 1.6 % under 250000 and is accepted, 244000 is 2.4 % under and is refused, so the
  // accepted deviation lies between the two.
  const TCase Cases[] = {
      {"as asked", [](DWORD A) { return A; }, 250000},
      {"rounded by 1.6 %", [](DWORD) { return 246000u; }, 246000},
      {"rounded by 2.4 %", [](DWORD) { return 244000u; }, 0},
      {"another rate kept", [](DWORD) { return 115200u; }, 0},
      {"no rate", [](DWORD) { return 0u; }, 0},
  };
  for (const TCase& C : Cases) {
    TFakeDevice Fake;
    Fake.RunsRate(C.Runs);
    TOpenerGuard Opener(Fake.Opener());
    try {
      TComPort Port("COM4: BAUD=250000", {ooRead, ooWrite, ooOverlapped});
      EXPECT_EQ(Port.FDCB.BaudRate, C.Announced) << C.Name;
      // 23 characters are the 17-character label and the six digits of an accepted rate.
      EXPECT_EQ(Port.Describe().substr(0, 23), "Baud:            " + std::to_string(C.Announced).substr(0, 6))
          << C.Name;
    } catch (const Exception& E) {
      // Only refused rates may throw, and the message names the asked rate and the port.
      EXPECT_EQ(C.Announced, 0u) << C.Name << ": " << E.Message;
      EXPECT_EQ(E.Message, "Rate 250000 not supported by COM4\r\n") << C.Name;
    }
  }
}

// A device without RTS is refused before RTS=FRC begins (ModemLinesRefusal): RTS that does not
// switch during the test ends it, whatever the device says, rather than sending without it.
TEST(ComPortDeviceLines, AFailedRtsSwitchEndsTheTest) {
  struct TCase {
    const char* Name;
    DWORD Error;
  };
#ifdef _WIN32
  // ERROR_NOT_SUPPORTED, ERROR_GEN_FAILURE, ERROR_DEVICE_REMOVED, ERROR_TIMEOUT
  const TCase Cases[] = {{"no RTS line", 50}, {"adapter pulled out", 31}, {"device removed", 1617},
                         {"server silent", 1460}};
#else
  // The same four failures given as errno values.
  const TCase Cases[] = {{"no RTS line", ENOTTY}, {"adapter pulled out", EIO}, {"device removed", ENODEV},
                         {"server silent", ETIMEDOUT}};
#endif
  for (const TCase& C : Cases) {
    TFakeDevice Fake;
    TOpenerGuard Opener(Fake.Opener());
    TComPort Port("COM4: BAUD=19200", {ooRead, ooWrite, ooOverlapped});
    Port.SetSoftRTS(true);
    // The failure is set after SetSoftRTS, so only the RTS escape issued for the write fails, and
    // its code must reach EOSError unchanged.
    Fake.Fail(fcEscape, C.Error);
    const char Data[2] = {1, 2};
    try {
      Port.Write(Data, 2);
      DWORD Count = 0;
      // WaitWrite is inside the try as well, so the case passes whichever of the two calls raises.
      Port.WaitWrite(Count, true);
      ADD_FAILURE() << C.Name << ": not raised";
    } catch (const EOSError& E) {
      EXPECT_EQ(E.ErrorCode, C.Error) << C.Name;
    }
    // Checked outside the try: no byte may reach the device once the RTS switch has failed.
    EXPECT_EQ(Fake.Count(fcWrite), 0) << C.Name << ": sent without RTS";
  }
}

TEST_F(ComPortDevice, OpenAppliesTheDeviceControlString) {
  TComPort Port("COM4: BAUD=19200", {ooRead, ooWrite, ooOverlapped});
  // Opening issues a single SetLine at the asked rate and leaves nothing pending.
  EXPECT_EQ(Log(), std::vector<std::string>{"SetLine 19200"});
  EXPECT_FALSE(Port.FChanged);
  // The port's properties are filled in while it opens.
  EXPECT_EQ(Port.FCommProp.dwCurrentTxQueue, 4096u);
}

TEST_F(ComPortDevice, RejectedStringIsRefusedBeforeAnythingIsApplied) {
  // A test at the settings the port happened to have is no test of the ones asked for.
  try {
    // The rate has letters where digits belong, so the string is refused before the device sees
    // anything, as the empty Log shows.
    TComPort Port("COM4: BAUD=96OO", {ooRead, ooWrite, ooOverlapped});
    ADD_FAILURE() << "opened";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Invalid port settings: COM4: BAUD=96OO\r\n");
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(ComPortDevice, ARefusedStateSaysWhatTheDriverKept) {
  auto Port = OpenPort();
  // From here every SetLine fails with EINVAL, so the apply in EndUpdate is refused.
  FFake.Fail(fcSetLine, EINVAL);
  Port->BeginUpdate();
  Port->SetByteSize(7);
  Port->SetBaudRate(1234);
  try {
    Port->EndUpdate();
    ADD_FAILURE() << "applied";
  } catch (const EOSError& E) {
    // The message ends by listing, for each changed setting, what the driver kept next to what was
    // asked.
    EXPECT_TRUE(EndsWith(E.Message, "\r\nThe driver kept Baud 19200 (1234 asked), Data Bits 8 (7 asked)\r\n"))
        << E.Message;
  }
}

TEST_F(ComPortDevice, UpdateBracketsNestAndApplyOnce) {
  auto Port = OpenPort();
  // Two BeginUpdate calls need two EndUpdate calls; only the outer one applies, with both changes
  // in a single SetLine.
  Port->BeginUpdate();
  Port->BeginUpdate();
  Port->SetBaudRate(230400);
  Port->SetStopBits(TWOSTOPBITS);
  Port->EndUpdate();
  EXPECT_TRUE(Log().empty());
  Port->EndUpdate();
  EXPECT_EQ(Log(), std::vector<std::string>{"SetLine 230400"});
  Port->EndUpdate();  // unmatched: nothing happens
  Port->SetBaudRate(230400);  // equal value, nothing pending
  // Still only the SetLine from the outer EndUpdate.
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(ComPortDevice, RefusedApplyRaisesAndStaysPending) {
  auto Port = OpenPort();
  FFake.Fail(fcSetLine, EINVAL);
  // The failed apply raises, but FChanged stays set, so the next setter call tries again.
  EXPECT_THROW(Port->SetBaudRate(1234), EOSError);
  EXPECT_TRUE(Port->FChanged);
  // An error code of 0 lets SetLine succeed again.
  FFake.Fail(fcSetLine, 0);
  Port->SetBaudRate(1234);  // equal value, but the earlier change is still pending
  EXPECT_EQ(Log(), (std::vector<std::string>{"SetLine 1234 failed", "SetLine 1234"}));
  EXPECT_FALSE(Port->FChanged);
}

TEST_F(ComPortDevice, SoftRTSFramesEachWriteAndDropsAfterTheLastBit) {
  auto Port = OpenPort();
  Port->SetSoftRTS(true);
  Mark();
  const char Data[3] = {1, 2, 3};
  DWORD Count = 0;
  Port->Write(Data, 3);
  // Write raises RTS and sends, but does not wait for the line to empty.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Escape SETRTS", "Write 3"}));
  // WaitWrite with true drains the output and then drops RTS; each further call repeats both
  // steps.
  EXPECT_TRUE(Port->WaitWrite(Count, true));
  EXPECT_EQ(Count, 3u);
  Port->WaitWrite(Count, true);  // a second wait lowers RTS again
  EXPECT_EQ(Log(), (std::vector<std::string>{"Escape SETRTS", "Write 3", "Drain", "Escape CLRRTS",
                                             "Drain", "Escape CLRRTS"}));
}

TEST_F(ComPortDevice, CtsPerByteWaitsForAChangeBeforeEveryByte) {
  auto Port = OpenPort();
  Port->SetCtsPerByte(true);
  Port->SetSoftRTS(true);
  Mark();
  const char Data[2] = {1, 2};
  // With CTS per byte, Write sends each byte alone after raising RTS and waiting for a CTS change,
  // then drains and drops RTS itself before returning.
  Port->Write(Data, 2);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Escape SETRTS", "WaitCtsChange", "Write 1",
                                             "Escape SETRTS", "WaitCtsChange", "Write 1", "Drain",
                                             "Escape CLRRTS"}));
}

TEST_F(ComPortDevice, DTRSwitchesThroughTheDevice) {
  auto Port = OpenPort();
  // On an open port each DTR change goes to the device at once as an escape, with no update
  // bracket.
  Port->SetDTR(false);
  Port->SetDTR(true);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Escape CLRDTR", "Escape SETDTR"}));
}
