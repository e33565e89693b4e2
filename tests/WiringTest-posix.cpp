// WIRES and INTLOOP on a pseudo-terminal, which has neither modem lines nor a loop-back.
#include <gtest/gtest.h>

#include "ComPort/ComPort.h"
#include "ComTest/WiringCheck.h"
#include "Pty-posix.h"
#include "TestUtil.h"

using namespace platform;

TEST(WiringPty, NoControlLinesIsSaidAndEndsWithOne) {
  TPty Pty(true);
  TComPort Port("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, Pty.Path());
  TFdCapture Capture;
  EXPECT_EQ(CheckWiring(Port, "LOOP"), 1);
  EXPECT_EQ(Capture.Text(), "No control lines on " + Pty.Path() + "\r\n");
  EXPECT_EQ(Pty.Echoed(), 0);  // nothing sent: the check stops before the probe
}

TEST(WiringPty, InternalLoopbackIsRefusedNamingTheDevice) {
  TPty Pty(true);
  TComPort Port("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, Pty.Path());
  try {
    Port.SetInternalLoopback(true);
    ADD_FAILURE() << "not raised";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Internal loop-back is not supported by " + Pty.Path() + "\r\n");
  }
  EXPECT_NO_THROW(Port.SetInternalLoopback(false));
}
