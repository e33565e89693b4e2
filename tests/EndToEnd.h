// What the end-to-end tests expect of a run: the announcement, the report, the faults.
#pragma once

#include <gtest/gtest.h>

#include <string>

inline std::string Settings(const std::string& Baud, const std::string& Cts = "OFF",
                     const std::string& Dtr = "ON", const std::string& Rts = "ON",
                     const std::string& Stop = "1") {
  return "Baud:            " + Baud + "\r\nParity:          NO\r\nData Bits:       8\r\n" +
         "Stop Bits:       " + Stop + "\r\nCTS handshaking: " + Cts +
         "\r\nDSR handshaking: OFF\r\nDSR sensitivity: OFF\r\nDTR circuit:     " + Dtr +
         "\r\nRTS circuit:     " + Rts + "\r\n";
}

inline std::string Announcement(const std::string& SettingsText, const std::string& Test = "",
                         const std::string& Port = "COM1", const std::string& Queue = "4096") {
  return "Performing " + Test + " test on " + Port + "\r\n" + SettingsText + "TXBUFF=" + Queue +
         "\r\nRXBUFF=" + Queue + "\r\n";
}

inline std::string Report(unsigned long Sent, unsigned long Read, long Wrong = -1) {
  std::string R = "\r\nBYTES SEND=\t" + std::to_string(Sent) + "\r\nBYTES READ=\t" +
                  std::to_string(Read) + "\r\n";
  if (Wrong >= 0) R += "BYTES WRONG=\t" + std::to_string(Wrong) + "\r\n";
  return R;
}

/// The report's value for Key ("BYTES READ", "DURATION", ...), or "" when it has none.
inline std::string ReportValue(const std::string& Err, const std::string& Key) {
  const std::string Head = "\r\n" + Key + "=\t";
  const std::size_t At = Err.rfind(Head);
  if (At == std::string::npos) return "";
  const std::size_t From = At + Head.size();
  return Err.substr(From, Err.find("\r\n", From) - From);
}

inline std::string Bytes(int First, int Last, int Times = 1) {
  std::string S;
  for (int T = 0; T < Times; ++T)
    for (int B = First; B <= Last; ++B) S += static_cast<char>(B);
  return S;
}

inline std::string WithoutDots(std::string S) {
  std::erase(S, '.');
  return S;
}

// Standard error is: what comes before the announcement, the announcement, "REDIRECTED", the
// progress dots with the faults found among them, the report, and what follows it. The dots
// depend on how the bytes happened to arrive, so the middle is compared without them, and must
// hold the faults as one piece.
inline void ExpectErr(const std::string& Err, const std::string& Head, const std::string& Faults,
               const std::string& Tail, const std::string& Name) {
  ASSERT_GE(Err.size(), Head.size() + Tail.size()) << Name << "\n" << Err;
  EXPECT_EQ(Err.substr(0, Head.size()), Head) << Name;
  EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail) << Name;
  const std::string Middle = Err.substr(Head.size(), Err.size() - Head.size() - Tail.size());
  EXPECT_EQ(WithoutDots(Middle), WithoutDots(Faults)) << Name;
  EXPECT_NE(Middle.find(Faults), std::string::npos) << Name;
}

inline const std::string Plain = Announcement(Settings("115200")) + "REDIRECTED\r\n";
