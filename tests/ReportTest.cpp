// The console report made from a test's totals: which lines each kind of test gets, and the
// pieces they are written in (a receiver that outlived its grace may write between them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComTest/report/Report.h"
#include "ComTest/report/Statistics.h"

TEST(Report, HoldsTheLinesOfItsKindOfTestInItsPieces) {
  TTestTotals Plain;
  Plain.Sent = 600;
  Plain.Read = 598;
  Plain.Wrong = 3;
  Plain.Lost = 2;

  TTestTotals Flagged = Plain;  // the driver counted line errors
  Flagged.LineErrorsAvailable = true;
  Flagged.LineErrors.Parity = 4;
  Flagged.LineErrors.Break = 1;

  TTestTotals Stream;
  Stream.Read = 1000;
  Stream.BitErrors = 3;
  Stream.BitsChecked = 8000;
  Stream.Resyncs = 1;

  TTestTotals Timed = Plain;  // data flowed at 90 % of what the settings give
  Timed.Duration = 2.5;
  Timed.RateMeasured = true;
  Timed.MeasuredRate = 900;
  Timed.NominalRate = 1000;

  TTestTotals Short = Timed;  // the same rate over too little data to tell it
  Short.RateMeasured = false;
  Short.RateNotJudged = true;
  Short.RateSpan = {20, 0.0016, 0};

  const std::string Counts = "\r\nBYTES SEND=\t600\r\nBYTES READ=\t598\r\n";
  const std::string Flags = "framing 0, parity 4, overrun 0, buffer overrun 0, break 1";
  const std::string Rate = "RATE=\t900 B/s (the settings give 1000 B/s)\r\n";
  struct TCase {
    const char* Name;
    TTestTotals Totals;
    TReportShape Shape;  // Verified, StreamChecked, Stats, CheckErrors, LineTimed
    std::vector<std::string> Pieces;
  };
  const TCase Cases[] = {
      {"not verified: counts only, whatever else was counted", Flagged, {}, {Counts}},
      {"verified", Plain, {true, false, false, true, false}, {Counts, "BYTES WRONG=\t3\r\n"}},
      {"verified, line errors counted: the fault the exit code names", Flagged,
       {true, false, false, true, false},
       {Counts, "BYTES WRONG=\t3\r\n", "LINE ERRORS=\t" + Flags + "\r\n"}},
      {"stream checked", Stream, {true, true, false, false, false},
       {"\r\nBYTES SEND=\t0\r\nBYTES READ=\t1000\r\n", "BYTES WRONG=\t0\r\n",
        "BIT ERRORS=\t3\r\nBITS CHECKED=\t8000\r\nBER=\t3.750e-04\r\nRESYNCS=\t1\r\n"}},
      {"stream checked, nothing to check", TTestTotals{}, {true, true, false, false, false},
       {"\r\nBYTES SEND=\t0\r\nBYTES READ=\t0\r\n", "BYTES WRONG=\t0\r\n",
        "BIT ERRORS=\t0\r\nBITS CHECKED=\t0\r\nBER=\tnot measured\r\nRESYNCS=\t0\r\n"}},
      {"STATS without ERR: no bytes lost, line errors not available", Plain,
       {false, false, true, false, false},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t0.000 s\r\nRATE=\tnot measured\r\n"}},
      {"STATS with ERR, line errors counted: in STATS' lines only", Flagged,
       {true, false, true, true, false},
       {Counts, "BYTES WRONG=\t3\r\n",
        "BYTES LOST=\t2\r\nBYTES ADDED=\t0\r\nLINE ERRORS=\t" + Flags +
            "\r\nDURATION=\t0.000 s\r\nRATE=\tnot measured\r\n"}},
      {"STATS, a rate off by 10 % on a line that is not timed", Timed,
       {false, false, true, false, false},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t2.500 s\r\n" + Rate}},
      {"STATS, a rate off by 10 % on a timed line", Timed, {false, false, true, false, true},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t2.500 s\r\n" + Rate +
                    "RATE WARNING=\tmeasured 900 B/s is 10.0 % below the 1000 B/s of the "
                    "settings\r\n"}},
      {"STATS, a rate off by 10 % over too little to tell, on a timed line", Short,
       {false, false, true, false, true},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t2.500 s\r\nRATE=\tnot judged: 20 bytes "
                "in 1.6 ms is too little to measure a rate on (it takes 200 bytes over 100.0 ms)\r\n"}},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ReportText(C.Totals, C.Shape), C.Pieces) << C.Name;
}

// A rate is off by up to a read's lag over its span, and by a FIFO's four characters over its
// bytes: judged from 200 bytes over 100 ms, or over 50 times the adapter's latency timer and the
// host's 2 ms where the driver tells a timer.
TEST(Report, ARateIsJudgedOverEnoughBytesAndTime) {
  const struct {
    TRateSpan Span;
    bool Judged;
    std::string Text;
  } Rows[] = {
      {{20, 0.0016, 0}, false, "not judged: 20 bytes in 1.6 ms is too little to measure a rate on "
                               "(it takes 200 bytes over 100.0 ms)"},
      {{1, 0.5, 0}, false, "not judged: 1 byte in 500.0 ms is too little to measure a rate on "
                           "(it takes 200 bytes over 100.0 ms)"},
      {{199, 5, 0}, false, ""},
      {{200, 0.0999, 0}, false, ""},
      {{200, 0.1, 0}, true, ""},
      {{10000, 0.5, 0.016}, false, "not judged: 10000 bytes in 500.0 ms is too little to measure a "
                                   "rate on (it takes 200 bytes over 900.0 ms)"},
      {{20000, 1.25, 0.016}, true, ""},
      {{1000, 0.149, 0.001}, false, ""},
      {{1000, 0.15, 0.001}, true, ""},
  };
  for (const auto& Row : Rows) {
    const std::string Name = std::to_string(Row.Span.Bytes) + " bytes in " +
                             std::to_string(Row.Span.Seconds) + " s, lag " +
                             std::to_string(Row.Span.LagSeconds);
    EXPECT_EQ(RateJudgeable(Row.Span), Row.Judged) << Name;
    if (!Row.Text.empty()) {
      EXPECT_EQ(RateNotJudgedText(Row.Span), Row.Text) << Name;
    }
  }
}

TEST(Report, CountsLineErrorsOnlyWhereTheDriverHasThem) {
  TTestTotals T;
  T.LineErrors.Overrun = 1;
  EXPECT_FALSE(LineErrorsCounted(T)) << "not available";
  T.LineErrorsAvailable = true;
  EXPECT_TRUE(LineErrorsCounted(T));
  T.LineErrors = {};
  EXPECT_FALSE(LineErrorsCounted(T)) << "available, none";
}
