// The system's serial port through COM5, which ./dev windows links (inside the Wine sandbox) to
// a pseudo-terminal that sends everything back. Skipped unless ZAVO_TEST_COM5=echo says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "EndToEnd.h"
#include "Seams.h"
#include "TestUtil.h"
#include "platform/Comm.h"

using namespace platform;

namespace {

// The fixture skips unless ZAVO_TEST_COM5 is exactly "echo".
class Com5 : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Mode = std::getenv("ZAVO_TEST_COM5");
    if (!Mode || std::string(Mode) != "echo") GTEST_SKIP() << "COM5 is no loop-back here";
    // With the mapping unset, the name COM5 reaches the system's port. FEnv restores the variable
    // after TearDown, when the fixture is destroyed.
    FEnv.Unset("ZAVO_COM5");  // the system's own COM5, not a mapping
  }
  void TearDown() override {
    if (FPort != 0) CloseHandle(FPort);
  }
  HANDLE FPort = 0;
  TEnvGuard FEnv;
};

TEST_F(Com5, OpensTakesSettingsAndSendsBytesBack) {
  // Share mode 0 asks for exclusive access. The overlapped flag is why every read and write below
  // passes an OVERLAPPED and waits in GetOverlappedResult.
  FPort = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED, 0);
  ASSERT_NE(FPort, INVALID_HANDLE_VALUE) << SysErrorMessage(GetLastError());

  // A second open fails: the port is held exclusively. Wine does not keep others out of a
  // device opened without sharing.
  const HANDLE Second = CreateFileA("COM5", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (Second != INVALID_HANDLE_VALUE) CloseHandle(Second);
  // The second handle is closed before the check, so a test that fails leaves no handle open.
  if (!UnderWine()) {
    EXPECT_EQ(Second, INVALID_HANDLE_VALUE);
  }

  DCB Dcb{};
  ASSERT_TRUE(GetCommState(FPort, &Dcb));
  // The data sent covers every byte value, including 0x11 and 0x13.
  EXPECT_FALSE(Dcb.Flags & (fOutX | fInX)) << "software flow control would swallow 0x11 and 0x13";
  // BuildCommDCBA changes only what the string sets and keeps the rest of the state read above.
  // Reading the state back shows what the driver actually accepted.
  ASSERT_TRUE(BuildCommDCBA("COM5: BAUD=115200 PARITY=N DATA=8 STOP=1", &Dcb));
  ASSERT_TRUE(SetCommState(FPort, &Dcb)) << SysErrorMessage(GetLastError());
  DCB Back{};
  ASSERT_TRUE(GetCommState(FPort, &Back));
  EXPECT_EQ(Back.BaudRate, 115200u);
  EXPECT_EQ(Back.ByteSize, 8);
  EXPECT_EQ(Back.Parity, NOPARITY);
  EXPECT_EQ(Back.StopBits, ONESTOPBIT);

  COMMPROP Prop{};
  // The structure's size and COMMPROP_INITIALIZED go in before the call.
  Prop.wPacketLength = sizeof Prop;
  Prop.dwProvSpec1 = COMMPROP_INITIALIZED;
  ASSERT_TRUE(GetCommProperties(FPort, &Prop));
  EXPECT_GT(Prop.dwCurrentTxQueue, 0u);
  EXPECT_GT(Prop.dwCurrentRxQueue, 0u);

  // The purge keeps bytes left from earlier use from mixing with this run.
  ASSERT_TRUE(PurgeComm(FPort, PURGE_TXCLEAR | PURGE_RXCLEAR));
  std::string Sent;
  // K from 0 to 1023, cast to char, gives the values 0 to 255 four times over.
  for (int K = 0; K < 1024; ++K) Sent += static_cast<char>(K);
  OVERLAPPED Ovl{};
  DWORD Done = 0;
  if (!WriteFile(FPort, Sent.data(), static_cast<DWORD>(Sent.size()), &Done, &Ovl)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  ASSERT_TRUE(GetOverlappedResult(FPort, &Ovl, &Done, true));
  EXPECT_EQ(Done, Sent.size());

  // What comes back is counted in the input queue before it is read.
  std::string Got;
  // The deadline ends the loop if bytes never come back, and the final check then reports how many
  // did.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Got.size() < Sent.size() && std::chrono::steady_clock::now() < Deadline) {
    COMSTAT Stat{};
    DWORD Errors = 0;
    ASSERT_TRUE(ClearCommError(FPort, &Errors, &Stat));
    if (Stat.cbInQue == 0) {
      WaitCommInput(FPort, 50);
      continue;
    }
    // Asking only for what is already queued means the read should not wait for more. Only the N
    // bytes actually read are kept.
    std::string Part(Stat.cbInQue, '\0');
    OVERLAPPED R{};
    DWORD N = 0;
    if (!ReadFile(FPort, Part.data(), Stat.cbInQue, &N, &R)) {
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(GetOverlappedResult(FPort, &R, &N, true));
    Got.append(Part, 0, N);
  }
  // EXPECT_TRUE on == keeps a failure from printing the whole buffer; the message gives the sizes
  // instead.
  EXPECT_TRUE(Got == Sent) << Got.size() << " bytes back of " << Sent.size();
}

TEST_F(Com5, TheProgramVerifiesALoopBack) {
  TTempDir Dir;
  // The catalogue entry PTY gives the settings the program applies to COM5.
  const std::string Catalogue = "[PTY]\nCFG=COM5: BAUD=115200 PARITY=N DATA=8 STOP=1\n";
  const std::string Exe = CopyProgram(Dir, &Catalogue);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM5", ""}};
  Options.Exe = Exe;
  const TProgramResult R = RunProgram({"CFG=PTY", "SEND=0,255", "COUNT=4096", "ERR"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "");
  // Everything from the BYTES SEND line on must be the report for 4096 sent, 4096 received and 0
  // wrong.
  const auto At = R.Err.find("\r\nBYTES SEND=");
  ASSERT_NE(At, std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.substr(At), Report(4096, 4096, 0));
  // rfind with position 0 matches only at the start, so the error stream must begin with this
  // line.
  EXPECT_EQ(R.Err.rfind("Performing  test on COM5\r\n", 0), 0u) << R.Err;
}

}  // namespace
