// What the end-to-end tests expect of a run: the announcement, the report, the faults.
#pragma once

#include <gtest/gtest.h>

#include <regex>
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

// A latency test's report: a block per frame size, from its FRAME BYTES= line on.

/// The figures of the ROUND TRIP US line that follows FRAME BYTES=Bytes.
struct TFigures {
  bool Found = false;
  double Min = 0, Median = 0, P90 = 0, P99 = 0, P999 = 0, Max = 0, Mean = 0;
};

inline TFigures FiguresOf(const std::string& Err, unsigned Bytes) {
  TFigures F;
  const std::string Head = "\r\nFRAME BYTES=\t" + std::to_string(Bytes) + "\r\n";
  const std::size_t At = Err.find(Head);
  if (At == std::string::npos) return F;
  static const std::regex Line(
      "ROUND TRIP US=\tmin ([0-9.]+), median ([0-9.]+), 90 % ([0-9.]+), 99 % ([0-9.]+), "
      "99.9 % ([0-9.]+), max ([0-9.]+), mean ([0-9.]+) \\(exact: every sample kept\\)\r\n");
  std::smatch M;
  const std::string Rest = Err.substr(At);
  if (!std::regex_search(Rest, M, Line)) return F;
  F.Found = true;
  F.Min = std::stod(M[1]);
  F.Median = std::stod(M[2]);
  F.P90 = std::stod(M[3]);
  F.P99 = std::stod(M[4]);
  F.P999 = std::stod(M[5]);
  F.Max = std::stod(M[6]);
  F.Mean = std::stod(M[7]);
  return F;
}

/// The value of Key in the block of FRAME BYTES=Bytes.
inline std::string FrameValue(const std::string& Err, unsigned Bytes, const std::string& Key) {
  const std::string Head = "\r\nFRAME BYTES=\t" + std::to_string(Bytes) + "\r\n";
  const std::size_t At = Err.find(Head);
  if (At == std::string::npos) return "";
  const std::size_t Next = Err.find("\r\nFRAME BYTES=", At + Head.size());
  return ReportValue(Err.substr(0, Next == std::string::npos ? Err.size() : Next), Key);
}

