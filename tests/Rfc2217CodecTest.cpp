// The Telnet and com port control codec: what the client sends byte for byte, a server's stream
// taken apart however the network splits it, and the option negotiation against the greetings
// real servers send, without ever answering an answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/devices/Rfc2217Codec.h"

using namespace platform::rfc2217;

namespace {

std::string Bytes(std::initializer_list<int> List) {
  std::string S;
  for (int B : List) S.push_back(static_cast<char>(B));
  return S;
}

std::string Hex(const std::string& S) {
  std::string Out;
  char Buf[4];
  for (unsigned char C : S) {
    std::snprintf(Buf, sizeof Buf, "%02X ", C);
    Out += Buf;
  }
  if (!Out.empty()) Out.pop_back();
  return Out;
}

std::string Hex(const std::vector<std::uint8_t>& V) { return Hex(std::string(V.begin(), V.end())); }

// An event as one line, its place counted in data bytes from the start of the whole stream.
std::string Show(const TTelnetEvent& E, std::size_t Before) {
  const std::string At = "@" + std::to_string(Before + E.At);
  switch (E.Kind) {
    case TTelnetEvent::ekOption:
      return At + " option " + std::to_string(E.Verb) + " " + std::to_string(E.Option);
    case TTelnetEvent::ekComPort:
      return At + " comport " + std::to_string(E.Command) + " [" + Hex(E.Value) + "]";
    case TTelnetEvent::ekCommand:
      return At + " command " + std::to_string(E.Verb);
    case TTelnetEvent::ekSubOption:
      return At + " sub " + std::to_string(E.Option) + " [" + Hex(E.Value) + "]";
  }
  return At + " ?";
}

struct TDecoded {
  std::string Data;
  std::vector<std::string> Events;
  bool operator==(const TDecoded&) const = default;
};

// Feeds Stream cut at the ascending offsets in Cuts, through one decoder.
TDecoded Decode(const std::string& Stream, const std::vector<std::size_t>& Cuts = {},
                TTelnetDecoder* Use = nullptr) {
  TTelnetDecoder Own;
  TTelnetDecoder& D = Use ? *Use : Own;
  TDecoded R;
  std::size_t From = 0;
  auto Piece = [&](std::size_t To) {
    std::vector<std::uint8_t> Buf(Stream.begin() + From, Stream.begin() + To);
    const std::size_t Before = R.Data.size();
    const std::size_t N = D.Feed(Buf.data(), Buf.size());
    EXPECT_LE(N, Buf.size());
    R.Data.append(Buf.begin(), Buf.begin() + N);
    for (const TTelnetEvent& E : D.Events()) {
      EXPECT_LE(E.At, N);
      R.Events.push_back(Show(E, Before));
    }
    From = To;
  };
  for (std::size_t Cut : Cuts) Piece(Cut);
  Piece(Stream.size());
  return R;
}

TEST(Rfc2217Encode, WritesTheBytesAServerExpects) {
  struct TRow {
    const char* Name;
    std::string Got, Want;
  };
  auto Data = [](std::string S) {
    std::string Out;
    EncodeTelnetData(S.data(), S.size(), Out);
    return Out;
  };
  auto Option = [](std::uint8_t Verb, std::uint8_t Opt) {
    std::string Out;
    EncodeTelnetOption(Verb, Opt, Out);
    return Out;
  };
  auto Com = [](std::uint8_t Cmd, std::uint8_t Value) {
    std::string Out;
    EncodeComPort(Cmd, Value, Out);
    return Out;
  };
  auto Rate = [](std::uint32_t R) {
    std::string Out;
    EncodeBaudRate(R, Out);
    return Out;
  };
  std::string Appended = "x";
  EncodeTelnetData("\xFF", 1, Appended);
  const TRow Rows[] = {
      {"plain data", Data(std::string("ab\r\n\0c", 6)), std::string("ab\r\n\0c", 6)},
      {"IAC doubled", Data("\xFF"), Bytes({255, 255})},
      {"IACs in a row", Data("a\xFF\xFF" "b"), Bytes({'a', 255, 255, 255, 255, 'b'})},
      {"appends", Appended, Bytes({'x', 255, 255})},
      {"option", Option(WILL, OptComPort), Bytes({255, 251, 44})},
      {"parity even", Com(cpSetParity, ParityEven), Bytes({255, 250, 44, 3, 3, 255, 240})},
      {"value IAC doubled", Com(cpSetLineStateMask, 0xFF),
       Bytes({255, 250, 44, 10, 255, 255, 255, 240})},
      {"baud 9600", Rate(9600), Bytes({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240})},
      {"baud asked", Rate(0), Bytes({255, 250, 44, 1, 0, 0, 0, 0, 255, 240})},
      {"baud 0xFF bytes doubled", Rate(0xFF00FFFFu),
       Bytes({255, 250, 44, 1, 255, 255, 0, 255, 255, 255, 255, 255, 240})},
  };
  for (const TRow& R : Rows) EXPECT_EQ(Hex(R.Got), Hex(R.Want)) << R.Name;
}

TEST(Rfc2217Encode, BaudRateReadsBackFromTheValue) {
  for (std::uint32_t Rate : {0u, 300u, 115200u, 921600u, 0xFFFFFFFFu, 0x01020304u}) {
    std::string Out;
    EncodeBaudRate(Rate, Out);
    TTelnetDecoder Dec;
    std::vector<std::uint8_t> Buf(Out.begin(), Out.end());
    Dec.Feed(Buf.data(), Buf.size());
    ASSERT_EQ(Dec.Events().size(), 1u);
    EXPECT_EQ(Dec.Events()[0].Command, cpSetBaudRate);
    EXPECT_EQ(BaudRateOf(Dec.Events()[0].Value), Rate);
  }
  EXPECT_EQ(BaudRateOf({1, 2, 3}), 0u);  // too short to hold a rate
  EXPECT_EQ(BaudRateOf({0, 0, 0x25, 0x80, 9}), 9600u);
}

TEST(Rfc2217Encode, EveryByteRoundTrips) {
  std::string All;
  for (int B = 0; B < 256; ++B) All.push_back(static_cast<char>(B));
  std::string Wire;
  EncodeTelnetData(All.data(), All.size(), Wire);
  EXPECT_EQ(Wire.size(), 257u);
  EXPECT_EQ(Decode(Wire), (TDecoded{All, {}}));
  for (int B = 0; B < 256; ++B) {
    // Alone, and between two of itself and an IAC, as data and as a com port value.
    const char C = static_cast<char>(B);
    const std::string Sample = {C, C, '\xFF', C};
    std::string Out;
    EncodeTelnetData(Sample.data(), Sample.size(), Out);
    EXPECT_EQ(Decode(Out), (TDecoded{Sample, {}})) << B;
    const std::uint8_t Value = static_cast<std::uint8_t>(B);
    Out.clear();
    EncodeComPort(cpSetControl, Value, Out);
    EXPECT_EQ(Decode(Out), (TDecoded{"", {"@0 comport 5 [" + Hex(std::string(1, C)) + "]"}})) << B;
  }
}

// Streams as servers send them, with the data and events they carry. Every row is also fed cut
// at every one and every two places, and a byte at a time: the result must not change.
struct TStreamRow {
  const char* Name;
  std::string Stream;
  std::string Data;
  std::vector<std::string> Events;
};

const std::vector<TStreamRow>& StreamRows() {
  static const std::vector<TStreamRow> Rows = {
      {"data only", "hello\r\n\rx", "hello\r\n\rx", {}},  // no CR NUL handling in binary mode
      {"IAC IAC", Bytes({'a', 255, 255, 'b', 255, 255}), Bytes({'a', 255, 'b', 255}), {}},
      {"options", Bytes({255, 251, 3, 'a', 255, 253, 0, 255, 252, 1, 255, 254, 44, 'b'}), "ab",
       {"@0 option 251 3", "@1 option 253 0", "@1 option 252 1", "@1 option 254 44"}},
      {"two-byte commands", Bytes({255, 241, 'a', 255, 249, 255, 243, 255, 246, 255, 244}), "a",
       {"@0 command 241", "@1 command 249", "@1 command 243", "@1 command 246",
        "@1 command 244"}},
      {"baud answer", Bytes({'x', 255, 250, 44, 101, 0, 1, 0xC2, 0, 255, 240, 'y'}), "xy",
       {"@1 comport 1 [00 01 C2 00]"}},
      {"modem state with IAC", Bytes({255, 250, 44, 107, 255, 255, 255, 240, 'z'}), "z",
       {"@0 comport 7 [FF]"}},
      {"client code kept as sent", Bytes({255, 250, 44, 3, 2, 255, 240}), "",
       {"@0 comport 3 [02]"}},
      {"signature text", Bytes({255, 250, 44, 100, 's', 'e', 'r', 255, 240}), "",
       {"@0 comport 0 [73 65 72]"}},
      {"other option's subnegotiation", Bytes({255, 250, 24, 1, 255, 240, 'q'}), "q",
       {"@0 sub 24 [01]"}},
      {"empty com port subnegotiation", Bytes({255, 250, 44, 255, 240}), "", {"@0 sub 44 []"}},
      {"mixed",
       Bytes({'A', 255, 255, 255, 251, 3, 'B', 255, 250, 44, 106, 0x10, 255, 240, 255, 255, 255,
              241, 'C', 255, 250, 44, 112, 255, 255, 255, 240, 'D'}),
       Bytes({'A', 255, 'B', 255, 'C', 'D'}),
       {"@2 option 251 3", "@3 comport 6 [10]", "@4 command 241", "@5 comport 12 [FF]"}},
      // Broken servers: nothing after the fault may be lost.
      {"IAC SE without SB", Bytes({'a', 255, 240, 'b'}), "ab", {"@1 command 240"}},
      {"IAC at the very end", Bytes({'a', 'b', 255}), "ab", {}},
      {"SB never closed, then IAC WILL",
       Bytes({255, 250, 44, 105, 1, 2, 255, 251, 1, 'a', 'b', 255, 255}), Bytes({'a', 'b', 255}),
       {"@0 comport 5 [01 02]", "@0 option 251 1"}},
      {"SB with a doubled IAC, cut short by NOP",
       Bytes({255, 250, 44, 105, 255, 255, 255, 241, 'n'}), "n",
       {"@0 comport 5 [FF]", "@0 command 241"}},
      {"SB ended by a new SB",
       Bytes({255, 250, 24, 7, 255, 250, 44, 101, 0, 0, 0x4B, 0, 255, 240, 'k'}), "k",
       {"@0 sub 24 [07]", "@0 comport 1 [00 00 4B 00]"}},
      {"SB ended by IAC and a byte of no command", Bytes({255, 250, 24, 7, 255, 'x', 'y'}), "y",
       {"@0 sub 24 [07]", "@0 command 120"}},
  };
  return Rows;
}

TEST(Rfc2217Decode, TakesApartWhatServersSend) {
  for (const TStreamRow& R : StreamRows()) {
    const TDecoded Got = Decode(R.Stream);
    EXPECT_EQ(Hex(Got.Data), Hex(R.Data)) << R.Name;
    EXPECT_EQ(Got.Events, R.Events) << R.Name;
  }
}

TEST(Rfc2217Decode, AnySplitGivesTheSameResult) {
  std::string All;  // every row after another, so that a cut also falls between them
  for (const TStreamRow& R : StreamRows()) All += R.Stream;
  std::vector<std::pair<std::string, std::string>> Streams;
  for (const TStreamRow& R : StreamRows()) Streams.emplace_back(R.Name, R.Stream);
  Streams.emplace_back("all rows", All);
  for (const auto& [Name, Stream] : Streams) {
    const TDecoded Whole = Decode(Stream);
    const std::size_t N = Stream.size();
    for (std::size_t A = 0; A <= N; ++A) {
      ASSERT_EQ(Decode(Stream, {A}), Whole) << Name << " cut at " << A;
      if (N > 40) continue;  // the pairs of cuts of the short rows suffice
      for (std::size_t B = A; B <= N; ++B)
        ASSERT_EQ(Decode(Stream, {A, B}), Whole) << Name << " cut at " << A << " and " << B;
    }
    std::vector<std::size_t> Every;
    for (std::size_t I = 1; I < N; ++I) Every.push_back(I);
    EXPECT_EQ(Decode(Stream, Every), Whole) << Name << " a byte at a time";
  }
}

TEST(Rfc2217Decode, OverlongSubnegotiationIsSkippedWithoutGrowing) {
  const std::size_t Max = TTelnetDecoder::MaxSubnegotiation;
  auto ComPort = [](std::size_t Size, char Fill) {
    std::string Value(Size, Fill), Out;
    EncodeComPort(cpSignature, reinterpret_cast<const std::uint8_t*>(Value.data()), Size, Out);
    return Out;
  };
  // The longest value kept, with and without doubled IACs, and one byte more.
  EXPECT_EQ(Decode(ComPort(Max, 'a')).Events,
            std::vector<std::string>{"@0 comport 0 [" + Hex(std::string(Max, 'a')) + "]"});
  EXPECT_EQ(Decode(ComPort(Max, '\xFF')).Events,
            std::vector<std::string>{"@0 comport 0 [" + Hex(std::string(Max, '\xFF')) + "]"});
  EXPECT_EQ(Decode(ComPort(Max + 1, 'a')).Events, std::vector<std::string>{"@0 sub 44 []"});

  // A huge one fed in pieces, never closed until the end: the memory stays put, and what comes
  // after decodes as usual.
  TTelnetDecoder D;
  std::string Head = Bytes({'<', 255, 250, 44, 100});
  std::vector<std::uint8_t> Buf(Head.begin(), Head.end());
  EXPECT_EQ(D.Feed(Buf.data(), Buf.size()), 1u);
  for (int I = 0; I < 1000; ++I) {
    std::vector<std::uint8_t> Piece(997, static_cast<std::uint8_t>('a' + I % 26));
    Piece[I % Piece.size()] = IAC;  // doubled below, so it stays in the value
    Piece.insert(Piece.begin() + I % Piece.size(), IAC);
    ASSERT_EQ(D.Feed(Piece.data(), Piece.size()), 0u);
    ASSERT_TRUE(D.Events().empty());
    ASSERT_LE(D.Held(), Max + 1);
  }
  const std::string Tail = Bytes({255, 240, 'o', 'k', 255, 255, 255, 251, 44, '!'});
  const TDecoded After = Decode(Tail, {}, &D);
  EXPECT_EQ(Hex(After.Data), Hex(Bytes({'o', 'k', 255, '!'})));
  EXPECT_EQ(After.Events, (std::vector<std::string>{"@0 sub 44 []", "@3 option 251 44"}));
  EXPECT_LE(D.Held(), Max + 1);
}

// ---------------------------------------------------------------------------------------------

using TOptions = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

std::string Wire(const TOptions& List) {
  std::string Out;
  for (auto [Verb, Opt] : List) EncodeTelnetOption(Verb, Opt, Out);
  return Out;
}

// Hands the options in Stream to the negotiation, through the decoder, and returns its answers.
std::string Answer(TTelnetNegotiation& N, const std::string& Stream) {
  TTelnetDecoder D;
  std::vector<std::uint8_t> Buf(Stream.begin(), Stream.end());
  EXPECT_EQ(D.Feed(Buf.data(), Buf.size()), 0u);
  std::string Out;
  for (const TTelnetEvent& E : D.Events()) {
    EXPECT_EQ(E.Kind, TTelnetEvent::ekOption);
    Out += N.Receive(E.Verb, E.Option);
  }
  return Out;
}

TEST(Rfc2217Negotiation, StartAsksForBinarySgaAndComPortOnce) {
  TTelnetNegotiation N;
  EXPECT_EQ(Hex(N.Start()), Hex(Wire({{WILL, OptBinary}, {DO, OptBinary},
                                      {WILL, OptSuppressGoAhead}, {DO, OptSuppressGoAhead},
                                      {WILL, OptComPort}})));
  EXPECT_FALSE(N.Settled());
  EXPECT_FALSE(N.ComPortAgreed());
  EXPECT_FALSE(N.ComPortRefused());
  EXPECT_FALSE(N.AllAgreed());
  EXPECT_EQ(N.Start(), "");  // still asked: nothing to say again
}

struct TServerRow {
  const char* Name;
  TOptions Greeting;    // what the server sends as soon as the client connects
  TOptions Replies;     // what the client must answer to it
  TOptions Answers;     // what the server answers to the client's Start and replies
  bool Agreed, Refused, AllAgreed;
};

const TServerRow ServerRows[] = {
    {"ser2net",
     {{WILL, OptSuppressGoAhead}, {DO, OptSuppressGoAhead}, {WILL, OptEcho}, {DONT, OptEcho},
      {DO, OptBinary}, {WILL, OptBinary}, {DO, OptComPort}},
     {{DONT, OptEcho}},
     // Already said; a server that says it all once more must not get an answer.
     {{WILL, OptSuppressGoAhead}, {DO, OptSuppressGoAhead}, {DO, OptBinary}, {WILL, OptBinary},
      {DO, OptComPort}, {WONT, OptEcho}},
     true, false, true},
    {"pyserial PortManager",
     {{WILL, OptEcho}, {WILL, OptSuppressGoAhead}, {DO, OptBinary}, {WILL, OptComPort}},
     {{DONT, OptEcho}, {DONT, OptComPort}},
     {{WILL, OptBinary}, {DO, OptSuppressGoAhead}, {DO, OptComPort}},
     true, false, true},
    {"plain telnet server",
     {{DO, 24}, {DO, 32}, {DO, 35}, {DO, 39}, {WILL, OptEcho}},
     {{WONT, 24}, {WONT, 32}, {WONT, 35}, {WONT, 39}, {DONT, OptEcho}},
     {{DO, OptBinary}, {WILL, OptBinary}, {DO, OptSuppressGoAhead}, {WILL, OptSuppressGoAhead},
      {DONT, OptComPort}, {DONT, 24}, {WONT, OptEcho}},
     false, true, true},
    {"server refusing all",
     {},
     {},
     {{DONT, OptBinary}, {WONT, OptBinary}, {DONT, OptSuppressGoAhead},
      {WONT, OptSuppressGoAhead}, {DONT, OptComPort}},
     false, true, false},
};

TEST(Rfc2217Negotiation, RealServersSettleWithoutALoop) {
  for (const TServerRow& R : ServerRows) {
    TTelnetNegotiation N;
    N.Start();
    EXPECT_EQ(Hex(Answer(N, Wire(R.Greeting))), Hex(Wire(R.Replies))) << R.Name;
    EXPECT_EQ(Hex(Answer(N, Wire(R.Answers))), "") << R.Name << ": an answer was answered";
    EXPECT_TRUE(N.Settled()) << R.Name;
    EXPECT_EQ(N.ComPortAgreed(), R.Agreed) << R.Name;
    EXPECT_EQ(N.ComPortRefused(), R.Refused) << R.Name;
    EXPECT_EQ(N.AllAgreed(), R.AllAgreed) << R.Name;
    // The whole exchange once more changes nothing and is not answered.
    EXPECT_EQ(Hex(Answer(N, Wire(R.Answers))), "") << R.Name << " replayed";
    EXPECT_EQ(N.Start(), "") << R.Name;
  }
}

TEST(Rfc2217Negotiation, GreetingBeforeStartEndsTheSame) {
  // The server may speak first: what is on already is not asked for again.
  for (const TServerRow& R : ServerRows) {
    TTelnetNegotiation N;
    const std::string Replies = Answer(N, Wire(R.Greeting));
    const std::string Asked = N.Start();
    for (std::size_t I = 0; I + 3 <= Asked.size(); I += 3)
      for (std::size_t J = 0; J + 3 <= Replies.size(); J += 3)
        EXPECT_NE(Asked.substr(I, 3), Replies.substr(J, 3))
            << R.Name << ": said twice " << Hex(Asked.substr(I, 3));
    Answer(N, Wire(R.Answers));
    EXPECT_TRUE(N.Settled()) << R.Name;
    EXPECT_EQ(N.ComPortAgreed(), R.Agreed) << R.Name;
    EXPECT_EQ(N.ComPortRefused(), R.Refused) << R.Name;
    EXPECT_EQ(N.AllAgreed(), R.AllAgreed) << R.Name;
  }
}

TEST(Rfc2217Negotiation, RefusesOnlyWhatWouldChangeSomething) {
  struct TRow {
    std::uint8_t Verb, Option;
    std::string Want;
  };
  const TRow Rows[] = {
      {WILL, OptEcho, Wire({{DONT, OptEcho}})},   // the server's echo would double our data
      {DO, OptEcho, Wire({{WONT, OptEcho}})},
      {WONT, OptEcho, ""},                        // off already: silence
      {DONT, OptEcho, ""},
      {WILL, OptComPort, Wire({{DONT, OptComPort}})},  // the client's side of it is not ours
      {DO, OptComPort, Wire({{WILL, OptComPort}})},
      {DONT, OptComPort, ""},
      {DO, OptBinary, Wire({{WILL, OptBinary}})},
      {WILL, OptBinary, Wire({{DO, OptBinary}})},
      {WILL, OptSuppressGoAhead, Wire({{DO, OptSuppressGoAhead}})},
      {DO, 24, Wire({{WONT, 24}})},
      {WILL, 255, Wire({{DONT, 255}})},
      {SB, OptBinary, ""},  // not a verb
  };
  for (const TRow& R : Rows) {
    TTelnetNegotiation N;  // unasked: the server makes the first move
    EXPECT_EQ(Hex(N.Receive(R.Verb, R.Option)), Hex(R.Want))
        << int(R.Verb) << " " << int(R.Option);
  }
  // An option that is on and then turned off by the server is acknowledged once.
  TTelnetNegotiation N;
  N.Start();
  N.Receive(DO, OptComPort);
  EXPECT_TRUE(N.ComPortAgreed());
  EXPECT_EQ(Hex(N.Receive(DONT, OptComPort)), Hex(Wire({{WONT, OptComPort}})));
  EXPECT_EQ(N.Receive(DONT, OptComPort), "");
  EXPECT_TRUE(N.ComPortRefused());
  EXPECT_FALSE(N.ComPortAgreed());
}

TEST(Rfc2217Negotiation, TwoClientsTalkingStopTalking) {
  // Neither agrees to the other's com port side: a refusal each, then quiet.
  TTelnetNegotiation A, B;
  std::string ToB = A.Start(), ToA = B.Start();
  int Rounds = 0;
  while ((!ToA.empty() || !ToB.empty()) && ++Rounds < 20) {
    const std::string NextToA = Answer(B, ToB);
    const std::string NextToB = Answer(A, ToA);
    ToA = NextToA;
    ToB = NextToB;
  }
  EXPECT_LT(Rounds, 20);
  for (TTelnetNegotiation* N : {&A, &B}) {
    EXPECT_TRUE(N->Settled());
    EXPECT_TRUE(N->AllAgreed());
    EXPECT_TRUE(N->ComPortRefused());
  }
}

TEST(Rfc2217Names, NameEveryCommand) {
  const char* const Want[] = {"SIGNATURE",          "SET-BAUDRATE",       "SET-DATASIZE",
                              "SET-PARITY",         "SET-STOPSIZE",       "SET-CONTROL",
                              "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",  "FLOWCONTROL-SUSPEND",
                              "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
                              "PURGE-DATA"};
  for (std::uint8_t C = 0; C < 13; ++C) EXPECT_STREQ(ComPortCommandName(C), Want[C]);
  for (int C : {13, 99, 100, 112, 255})
    EXPECT_STREQ(ComPortCommandName(static_cast<std::uint8_t>(C)), "?") << C;
}

}  // namespace
