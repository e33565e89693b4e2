// What the plug's tests do to a device: write, read all that is queued, set a frame or lines.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/devices/CommDevice.h"

// In the platform namespace, as the plug they drive.
namespace platform {

inline std::vector<BYTE> Ramp(std::size_t Count, BYTE First = 0) {
  std::vector<BYTE> Bytes(Count);
  for (std::size_t I = 0; I < Count; ++I) Bytes[I] = static_cast<BYTE>(First + I);
  return Bytes;
}

inline void Send(TCommDevice& Device, const std::vector<BYTE>& Bytes) {
  DWORD Written = 0;
  ASSERT_TRUE(Device.Write(Bytes.data(), static_cast<DWORD>(Bytes.size()), Written));
  ASSERT_EQ(Written, Bytes.size());
}

inline std::vector<BYTE> ReadAll(TCommDevice& Device) {
  std::vector<BYTE> All;
  BYTE Block[256];
  DWORD Got = 0;
  while (Device.Read(Block, sizeof Block, Got) && Got != 0) All.insert(All.end(), Block, Block + Got);
  return All;
}

inline DWORD Lines(BYTE DtrControl, BYTE RtsControl, DWORD Extra = 0) {
  return fBinary | DWORD(DtrControl) << 4 | DWORD(RtsControl) << 12 | Extra;
}

// The tests speak the flag word, as the port does; the device takes the line settings in it.
inline void SetFrame(TCommDevice& Device, DWORD Baud, BYTE Data, BYTE Parity, BYTE Stop,
                     DWORD Flags = Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE)) {
  TLineSettings Line;
  ASSERT_TRUE(Device.GetLine(Line));
  DCB Dcb{};
  PutLineSettings(Line, Dcb);
  Dcb.BaudRate = Baud;
  Dcb.ByteSize = Data;
  Dcb.Parity = Parity;
  Dcb.StopBits = Stop;
  Dcb.Flags = Flags;
  ASSERT_TRUE(Device.SetLine(LineSettingsOf(Dcb)));
}

inline void SetLines(TCommDevice& Device, DWORD Flags) {
  TLineSettings Line;
  ASSERT_TRUE(Device.GetLine(Line));
  DCB Dcb{};
  PutLineSettings(Line, Dcb);
  Dcb.Flags = Flags;
  ASSERT_TRUE(Device.SetLine(LineSettingsOf(Dcb)));
}

}  // namespace platform
