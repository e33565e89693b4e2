// Streams checked against a pattern of their own: a PRBS sent and checked by one run on the
// simulated plug, and two runs over a bridged pair of pseudo-terminals, one sending and one
// checking what arrives (EXPECT), with faults injected on the way.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ComTest/checks/Prbs.h"
#include "ComTest/checks/StreamCheck.h"
#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

namespace {

struct TStreamCounts {
  std::uint64_t BitErrors, Resyncs, WrongChars;
};

TStreamCounts CountsOf(const TStreamCheck& C) {
  return {C.BitErrors(), C.Resyncs(), C.WrongChars()};
}

bool operator==(const TStreamCounts& A, const TStreamCounts& B) {
  return A.BitErrors == B.BitErrors && A.Resyncs == B.Resyncs && A.WrongChars == B.WrongChars;
}

std::ostream& operator<<(std::ostream& Os, const TStreamCounts& C) {
  return Os << "bit errors " << C.BitErrors << ", resyncs " << C.Resyncs << ", wrong "
            << C.WrongChars;
}

}  // namespace

TEST(RangeCheck, FindsItsPlaceAndTellsSlipsFromErrors) {
  // The range 0..199 from 57 on, with the fault the case puts in.
  std::vector<std::uint8_t> Clean;
  for (int K = 0; K < 2000; ++K) Clean.push_back(static_cast<std::uint8_t>((57 + K) % 200));
  const struct {
    const char* Name;
    void (*Spoil)(std::vector<std::uint8_t>&);
    unsigned DataBits;
    TStreamCounts Counts;
    std::vector<std::string> Faults;  // as HEX shows them, by the offset received
  } Cases[] = {
      {"clean, found mid-range", [](std::vector<std::uint8_t>&) {}, 8, {0, 0, 0}, {}},
      {"a byte inverted", [](std::vector<std::uint8_t>& S) { S[500] ^= 0xFF; }, 8, {8, 0, 1},
       {"bit errors at 500: received 62, expected 9D"}},
      {"a byte inverted on a 7-bit line", [](std::vector<std::uint8_t>& S) { S[500] ^= 0x7F; }, 7,
       {7, 0, 1}, {"bit errors at 500: received E2, expected 9D"}},
      {"one bit, twice, far apart",
       [](std::vector<std::uint8_t>& S) {
         S[300] ^= 0x04;
         S[900] ^= 0x40;
       },
       8, {2, 0, 2},
       {"bit errors at 300: received 99, expected 9D", "bit errors at 900: received DD, expected 9D"}},
      {"17 bytes lost", [](std::vector<std::uint8_t>& S) { S.erase(S.begin() + 700, S.begin() + 717); },
       8, {0, 1, 0}, {"resync at 700: 17 bytes lost"}},
      {"190 bytes lost: the shorter reading, 10 added",
       [](std::vector<std::uint8_t>& S) { S.erase(S.begin() + 700, S.begin() + 890); }, 8, {0, 1, 0},
       {"resync at 700: 10 bytes added"}},
      {"two bytes counting on outside the range: slips of no size to tell",
       [](std::vector<std::uint8_t>& S) {
         S[700] = 0xF0;
         S[701] = 0xF1;
       },
       8, {0, 2, 0}, {"resync at 700", "resync at 702"}},
      {"the last byte wrong", [](std::vector<std::uint8_t>& S) { S.back() ^= 0x01; }, 8, {1, 0, 1},
       {"bit errors at 1999: received 39, expected 38"}},
  };
  for (const auto& C : Cases) {
    std::vector<std::uint8_t> Stream = Clean;
    C.Spoil(Stream);
    TRangeCheck Check(0, 199, C.DataBits);
    std::vector<TStreamFault> Faults;
    // Across read boundaries of every size: a slip or an error found between two reads too.
    for (std::size_t At = 0, Step = 1; At < Stream.size(); At += Step, Step = Step % 97 + 13) {
      Check.Check(Stream.data() + At, std::min(Step, Stream.size() - At));
      EXPECT_EQ(Check.TakeFaults(Faults), 0u);
    }
    Check.Finish();
    EXPECT_EQ(Check.TakeFaults(Faults), 0u);
    EXPECT_EQ(CountsOf(Check), C.Counts) << C.Name;
    std::vector<std::string> Lines;
    for (const TStreamFault& F : Faults) Lines.push_back(StreamFaultLine(F));
    EXPECT_EQ(Lines, C.Faults) << C.Name;
    EXPECT_GE(Check.BitsChecked(), (Stream.size() - 3) * C.DataBits) << C.Name;
  }
}

TEST(Prbs, SentAndCheckedByOneRunOnThePlug) {
  struct TCase {
    const char* Name;
    std::string Plug;
    std::vector<std::string> Args;
    int Status;
    std::string BitErrors, Resyncs, Wrong;
  };
  const TCase Cases[] = {
      {"PRBS7, clean", "loop:nodelay,queue=65536", {"SEND=PRBS7", "COUNT=20000", "ERR"}, 0, "0", "0", "0"},
      {"PRBS9, clean", "loop:nodelay,queue=65536", {"SEND=PRBS9", "COUNT=20000", "ERR"}, 0, "0", "0", "0"},
      {"PRBS15, clean", "loop:nodelay,queue=65536", {"SEND=PRBS15", "COUNT=20000", "ERR"}, 0, "0", "0", "0"},
      {"PRBS23, clean", "loop:nodelay,queue=65536", {"SEND=PRBS23", "COUNT=20000", "ERR"}, 0, "0", "0", "0"},
      {"PRBS31, clean", "loop:nodelay,queue=65536", {"SEND=prbs31", "COUNT=20000", "ERR"}, 0, "0", "0", "0"},
      {"PRBS15, a byte inverted: its 8 bits", "loop:nodelay,queue=65536,flip=5000",
       {"SEND=PRBS15", "COUNT=20000", "ERR"}, 2, "8", "0", "1"},
      {"PRBS15, 17 bytes lost: one resync, no bit errors", "loop:nodelay,queue=65536,lose=3000+17",
       {"SEND=PRBS15", "COUNT=20000", "ERR"}, 2, "0", "1", "0"},
      {"PRBS7 on 7E1, a character inverted: its 7 bits", "loop:flip=2000",
       {"BAUD=115200", "DATA=7", "PARITY=E", "SEND=PRBS7", "COUNT=5000", "ERR"}, 2, "7", "0", "1"},
      {"PRBS31 on 7E1, clean", "loop",
       {"BAUD=115200", "DATA=7", "PARITY=E", "SEND=PRBS31", "COUNT=5000", "ERR"}, 0, "0", "0", "0"},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    const TProgramResult R = RunProgram(C.Args, Options);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Out, "") << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BIT ERRORS"), C.BitErrors) << C.Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "RESYNCS"), C.Resyncs) << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), C.Wrong) << C.Name;
    const std::string Read = ReportValue(R.Err, "BYTES READ");
    const std::string Checked = ReportValue(R.Err, "BITS CHECKED");
    ASSERT_FALSE(Read.empty() || Checked.empty()) << C.Name << "\n" << R.Err;
    const unsigned Bits = C.Args[1] == "DATA=7" ? 7 : 8;
    // All but the few characters it took to find its place in the sequence.
    EXPECT_LE(std::stoull(Checked), std::stoull(Read) * Bits) << C.Name;
    EXPECT_GE(std::stoull(Checked), (std::stoull(Read) - 40) * Bits) << C.Name;
    const std::string Ber = ReportValue(R.Err, "BER");
    EXPECT_TRUE(Ber.find("e-") != std::string::npos || Ber == "0.000e+00") << C.Name << ": " << Ber;
  }
}

namespace {

/// Two pseudo-terminals joined at their masters, as a null-modem cable joins two ports: what
/// one side's program writes the other's reads. DropAt and DropCount lose bytes on the way.
class TBridge {
public:
  explicit TBridge(long DropAt = -1, long DropCount = 0) : FDropAt(DropAt), FDropCount(DropCount) {
    FThread = std::thread([this] { Run(); });
  }
  ~TBridge() {
    FStop = true;
    FThread.join();
  }
  const std::string& Sender() const { return FA.Path(); }
  const std::string& Receiver() const { return FB.Path(); }

private:
  void Run() {
    char Buf[4096];
    long Passed = 0;
    while (!FStop) {
      pollfd P[2] = {{FA.Master(), POLLIN, 0}, {FB.Master(), POLLIN, 0}};
      if (poll(P, 2, 10) <= 0) continue;
      if (P[1].revents & POLLIN) (void)!read(FB.Master(), Buf, sizeof Buf);  // nothing goes back
      if (!(P[0].revents & POLLIN)) continue;
      const ssize_t N = read(FA.Master(), Buf, sizeof Buf);
      for (ssize_t K = 0; K < N; ++K, ++Passed) {
        if (FDropAt >= 0 && Passed >= FDropAt && Passed < FDropAt + FDropCount) continue;
        // The receiving program may not keep up for a moment: wait rather than lose bytes.
        while (!FStop && write(FB.Master(), Buf + K, 1) != 1) {
          pollfd Out{FB.Master(), POLLOUT, 0};
          poll(&Out, 1, 10);
        }
      }
    }
  }

  TPty FA, FB;
  long FDropAt, FDropCount;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace

TEST(TwoEnded, OneRunSendsAndAnotherChecksWhatArrives) {
  struct TCase {
    const char* Name;
    std::string Send, Expect;
    long DropAt, DropCount;
    int Status;
    std::string Resyncs;
  };
  const TCase Cases[] = {
      {"PRBS15, clean", "SEND=PRBS15", "EXPECT=PRBS15", -1, 0, 0, "0"},
      {"PRBS15, bytes lost on the way", "SEND=PRBS15", "EXPECT=PRBS15", 30000, 25, 2, "1"},
      {"a range, clean", "SEND=0,199", "EXPECT=0,199", -1, 0, 0, "0"},
      {"a range, bytes lost on the way", "SEND=0,199", "EXPECT=0,199", 30000, 25, 2, "1"},
  };
  for (const TCase& C : Cases) {
    TBridge Bridge(C.DropAt, C.DropCount);
    std::atomic<bool> CheckerDone{false};
    // The sender runs until the checker has what it wants, then gets Ctrl+C.
    auto Sender = std::async(std::launch::async, [&] {
      TRunOptions Options;
      Options.WhileRunning = {50, [&](int Pid) {
                                if (CheckerDone) kill(Pid, SIGINT);
                              }};
      return RunProgram({Bridge.Sender(), "BAUD=115200", C.Send, "COUNT=0"}, Options);
    });
    const TProgramResult Checker =
        RunProgram({Bridge.Receiver(), "BAUD=115200", "READ=", C.Expect, "COUNT=100000"}, TRunOptions{});
    CheckerDone = true;
    const TProgramResult Sent = Sender.get();
    EXPECT_EQ(Sent.Status, 130) << C.Name << "\n" << Sent.Err;
    EXPECT_EQ(Checker.Status, C.Status) << C.Name << "\n" << Checker.Err;
    EXPECT_EQ(ReportValue(Checker.Err, "BYTES READ").substr(0, 3), "100") << C.Name;
    EXPECT_EQ(ReportValue(Checker.Err, "BYTES WRONG"), "0") << C.Name << "\n" << Checker.Err;
    EXPECT_EQ(ReportValue(Checker.Err, "BIT ERRORS"), "0") << C.Name;
    EXPECT_EQ(ReportValue(Checker.Err, "RESYNCS"), C.Resyncs) << C.Name;
    EXPECT_EQ(Checker.Out, "") << C.Name;
  }
}

// A read test passes what it checked, and only when it checked what it was asked to: one that
// ends short of its COUNT (by TIME, IDLE or a line gone quiet), or checks nothing at all, is a
// fault that says what is missing. The bytes arrive from a pty's master, as many as the row
// gives, once the program has announced its test.
TEST(ReadTest, EndsShortOfItsCountOrCheckingNothingAsAFault) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::size_t Arrive;  // bytes of PRBS15 written to the line
    int Status;
    std::string Missing;  // BYTES MISSING=, "" for no such line
    std::string Counts;   // the result file's counts after "lost"
  };
  const TCase Cases[] = {
      {"nothing arrives before TIME", {"COUNT=100", "TIME=1"}, 0, 2, "100 (COUNT not reached)",
       ", \"missing\": 100, \"nothing_checked\": true}"},
      {"half of the COUNT arrives, then the line is quiet", {"COUNT=100000", "IDLE=1"}, 50000, 2,
       "50000 (COUNT not reached)", ", \"missing\": 50000}"},
      {"without a COUNT, nothing arrives", {"TIME=1"}, 0, 2,
       "all (nothing of the stream arrived to be checked)", ", \"nothing_checked\": true}"},
      {"without a COUNT, what arrived is checked", {"IDLE=1"}, 20000, 0, "", "}"},
      {"the whole COUNT arrives", {"COUNT=20000", "TIME=20"}, 20000, 0, "", "}"},
  };
  for (const TCase& C : Cases) {
    TPty Pty;
    TTempDir Dir;
    const std::string Result = Dir.Path() + "/r.json";
    std::vector<std::uint8_t> Stream(C.Arrive);
    TPrbsGenerator(15, 8).Fill(Stream.data(), Stream.size());
    std::thread Writer;
    TRunOptions Options;
    Options.WhenErrHolds = {"RXBUFF=", [&] {
                              Writer = std::thread([&] {
                                for (std::size_t Done = 0; Done < Stream.size();) {
                                  const ssize_t N = write(Pty.Master(), Stream.data() + Done,
                                                          Stream.size() - Done);
                                  if (N > 0) Done += static_cast<std::size_t>(N);
                                  pollfd P{Pty.Master(), POLLOUT, 0};
                                  poll(&P, 1, 10);
                                }
                              });
                            }};
    std::vector<std::string> Args = {Pty.Path(), "BAUD=115200", "READ=", "EXPECT=PRBS15",
                                     "REPORT=" + Result};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const TProgramResult R = RunProgram(Args, Options);
    if (Writer.joinable()) Writer.join();
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    // The result file says what the report says is missing, and nothing when nothing is.
    const std::string Json = ReadFileText(Result);
    const std::string Lost = "\"lost\": 0";
    const std::size_t At = Json.find(Lost);
    ASSERT_NE(At, std::string::npos) << C.Name << "\n" << Json;
    EXPECT_EQ(Json.substr(At + Lost.size(), C.Counts.size()), C.Counts) << C.Name << "\n" << Json;
    EXPECT_EQ(SchemaProblems(Json), "") << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), std::to_string(C.Arrive)) << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BYTES MISSING"), C.Missing) << C.Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << C.Name;
  }
}

// In a run of several ports each row's verdict is its read test's: nothing read is no pass.
TEST(ReadTest, ARunOfSeveralCallsAPortThatReadNothingAFault) {
  TPty One, Two;
  const TProgramResult R = RunProgram({One.Path(), Two.Path(), "BAUD=115200", "READ=",
                                       "EXPECT=PRBS15", "COUNT=100", "TIME=1"},
                                      TRunOptions{});
  EXPECT_EQ(R.Status, 2) << R.Err;
  const std::size_t Summary = R.Err.find("SUMMARY=");
  ASSERT_NE(Summary, std::string::npos) << R.Err;
  const std::string Table = R.Err.substr(Summary);
  EXPECT_EQ(Table.find("pass"), std::string::npos) << Table;
  EXPECT_NE(Table.find(One.Path()), std::string::npos) << Table;
  for (const std::string& Path : {One.Path(), Two.Path()}) {
    const std::size_t Row = Table.find("\r\n", Table.find(Path));
    EXPECT_EQ(Table.substr(Row - 5, 5), "fault") << Path << "\n" << Table;
  }
}
