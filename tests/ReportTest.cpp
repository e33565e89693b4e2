// The console report made from a test's totals: which lines each kind of test gets, and the
// pieces they are written in (a receiver that outlived its grace may write between them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComTest/report/Report.h"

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
        "BYTES LOST=\t2\r\nLINE ERRORS=\t" + Flags +
            "\r\nDURATION=\t0.000 s\r\nRATE=\tnot measured\r\n"}},
      {"STATS, a rate off by 10 % on a line that is not timed", Timed,
       {false, false, true, false, false},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t2.500 s\r\n" + Rate}},
      {"STATS, a rate off by 10 % on a timed line", Timed, {false, false, true, false, true},
       {Counts, "LINE ERRORS=\tnot available\r\nDURATION=\t2.500 s\r\n" + Rate +
                    "RATE WARNING=\tmeasured 900 B/s is 10.0 % below the 1000 B/s of the "
                    "settings\r\n"}},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ReportText(C.Totals, C.Shape), C.Pieces) << C.Name;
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
