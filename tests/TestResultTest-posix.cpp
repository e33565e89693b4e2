// The result file's documents as other programs read them: each JSON document is validated
// against the schema and read back with Python's json, each JUnit one with xml.etree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "ComTest/report/TestResult.h"
#include "TestUtil.h"

namespace {

/// Runs Script with python3, Input on its standard input and Queries as its arguments; one
/// line of output per query.
std::vector<std::string> PythonLines(const std::string& Script, const std::string& Input,
                                     const std::vector<std::string>& Queries) {
  // Script goes after -c and the queries follow it, so the script sees them as sys.argv[1:], while
  // the document arrives on standard input.
  TRunOptions Options;
  Options.Exe = "/usr/bin/python3";
  Options.Input = Input;
  std::vector<std::string> Args = {"-c", Script};
  Args.insert(Args.end(), Queries.begin(), Queries.end());
  const TProgramResult R = RunProgram(Args, Options);
  // A nonzero status, such as a Python exception on a path that names nothing, fails the check
  // here and shows the reader's standard error; whatever lines were printed are still returned.
  EXPECT_EQ(R.Status, 0) << R.Err;
  std::vector<std::string> Values;
  // Only lines ended by a line feed are taken; each print in the scripts ends with one, so there
  // is one value per query unless the script stopped early.
  for (std::size_t At = 0, End; (End = R.Out.find('\n', At)) != std::string::npos; At = End + 1)
    Values.push_back(R.Out.substr(At, End - At));
  return Values;
}

/// Each value that a Python subscript of the parsed document (["counts"]["sent"]) names, as
/// json.dumps writes it with everything beyond ASCII escaped.
std::vector<std::string> JsonValues(const std::string& Json, const std::vector<std::string>& Paths) {
  return PythonLines(
      "import json, sys\n"
      "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "for p in sys.argv[1:]: print(json.dumps(eval('d' + p), sort_keys=True))\n",
      Json, Paths);
}

/// The same for the JUnit document: "tag@attribute" or "tag" for its text, of the first such
/// element; null when there is none.
std::vector<std::string> XmlValues(const std::string& Xml, const std::vector<std::string>& Paths) {
  // A query such as testcase[2]/system-out goes through ElementTree's path syntax after .//, so a
  // position picks among several test cases; a bare tag matches the root itself first. Values come
  // out through json.dumps, so attributes and text are quoted strings and a missing element is
  // null.
  return PythonLines(
      "import json, sys\n"
      "import xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(sys.stdin.buffer.read())\n"
      "for q in sys.argv[1:]:\n"
      "    tag, _, attr = q.partition('@')\n"
      "    e = root if root.tag == tag else root.find('.//' + tag)\n"
      "    print(json.dumps(None if e is None else e.get(attr) if attr else e.text))\n",
      Xml, Paths);
}

using TChecks = std::vector<std::pair<std::string, std::string>>;  // where, and the value there

// Pairs the reader's lines with the expected values in order, labelling each mismatch with its
// path.
void ExpectValues(const std::vector<std::string>& Got, const TChecks& Checks) {
  // A size mismatch stops here, before Got is indexed past its end.
  ASSERT_EQ(Got.size(), Checks.size());
  for (std::size_t I = 0; I < Checks.size(); ++I)
    EXPECT_EQ(Got[I], Checks[I].second) << Checks[I].first;
}

// The baseline every document case starts from: a completed, unverified run with no faults and
// exit code 0.
TTestResult CleanPass() {
  TTestResult R;
  R.Version = "0.1.0-42-gabcdef0";
  R.CommandLine = {"CFG=LOOP", "TEST=SMOKE"};
  R.TestName = "Loop-back smoke";
  R.Port = "COM9";
  R.Device = "simulated loop-back plug";
  // Fields in order: baud, parity, data bits, stop bits, three booleans, then the DTR and RTS
  // circuits, as the expected settings objects show.
  R.Settings = {115200, "NO", 8, "1", false, false, false, "ON", "ON"};
  R.StartTime = "2026-12-16T20:15:03.120Z";
  R.DurationSeconds = 3.5;
  R.Sent = R.Read = 40960;
  // With LineErrorsAvailable set, the zeroed counters are written as an object and as a
  // line-errors line in system-out; without it both disappear, as a later case shows.
  R.LineErrorsAvailable = true;
  R.NominalRate = 11520;
  R.RateMeasured = true;
  R.MeasuredRate = 11483.25;
  R.End = "completed";
  return R;
}

/// A fault of Kind at Offset, for the builders below to fill in.
TFault At(TFault::TKind Kind, std::uint64_t Offset) {
  // Fields other than Kind and Offset keep their defaults; for a resync the writer then leaves out
  // a zero lost or added count.
  TFault F;
  F.Kind = Kind;
  F.Offset = Offset;
  return F;
}

TFault Lost(std::uint64_t Offset, const std::string& Bytes) {
  TFault F = At(TFault::fkLost, Offset);
  F.Lost = Bytes;
  return F;
}

TFault Wrong(std::uint64_t Offset, std::uint8_t Received, std::uint8_t Expected) {
  TFault F = At(TFault::fkWrong, Offset);
  F.Received = Received;
  F.Expected = Expected;
  return F;
}

TFault Resync(std::uint64_t Offset, std::uint64_t Lost, std::uint64_t Added) {
  TFault F = At(TFault::fkResync, Offset);
  F.CharsLost = Lost;
  F.CharsAdded = Added;
  return F;
}

TFault BitErrors(std::uint64_t Offset, std::uint8_t Received, std::uint8_t Expected) {
  // Bit errors carry received and expected bytes like a wrong byte, so the Wrong builder is reused
  // and only the kind changed.
  TFault F = Wrong(Offset, Received, Expected);
  F.Kind = TFault::fkBitErrors;
  return F;
}

// One table row: a change to CleanPass and, for each document, the paths to read with the values
// expected there; an empty Xml list leaves the JUnit document checked only for validity.
struct TDocumentCase {
  const char* Name;
  std::function<void(TTestResult&)> Change;  // from CleanPass
  TChecks Json;
  TChecks Xml;
};

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const TDocumentCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Each row's paths are read back in the order listed. In the first row, settings keys appear
// alphabetically because the reader sorts them; the JUnit timestamp drops the milliseconds and the
// Z of the start time, and time is the duration to three decimals, 3.5 becoming 3.500.
const TDocumentCase DocumentCases[] = {
    {"clean pass",
     [](TTestResult&) {},
     {{R"(["format"])", R"("zavo-result")"},
      {R"(["command_line"])", R"(["CFG=LOOP", "TEST=SMOKE"])"},
      {R"(["settings"])",
       R"({"baud": 115200, "cts_handshaking": false, "data_bits": 8, "dsr_handshaking": false, )"
       R"("dsr_sensitivity": false, "dtr_circuit": "ON", "parity": "NO", "rts_circuit": "ON", "stop_bits": "1"})"},
      {R"(["start_time"])", R"("2026-12-16T20:15:03.120Z")"},
      {R"(["duration_seconds"])", "3.5"},
      {R"(["counts"])", R"({"lost": 0, "read": 40960, "sent": 40960, "wrong": 0})"},
      {R"(["line_errors"])", R"({"break": 0, "buffer_overrun": 0, "frame": 0, "overrun": 0, "parity": 0})"},
      {R"(["rate"])", R"({"measured_bytes_per_second": 11483.25, "nominal_bytes_per_second": 11520})"},
      {R"(["faults"])", "[]"},
      {R"(.get("stream_check"))", "null"},  // only a stream checked against its own pattern
      {R"(["end"])", R"("completed")"},
      {R"(["exit_code"])", "0"}},
     {{"testsuite@failures", R"("0")"},
      {"testsuite@time", R"("3.500")"},
      {"testsuite@timestamp", R"("2026-12-16T20:15:03")"},
      {"testcase@classname", R"("zavo.COM9")"},
      {"testcase@name", R"("Loop-back smoke")"},
      {"failure", "null"},
      {"system-out", R"("SEND=40960 READ=40960 WRONG=0 LOST=0\nport COM9 (simulated loop-back plug)\n)"
                     R"(line errors: frame 0, parity 0, overrun 0, buffer overrun 0, break 0\n")"}}},
    {"verified run with lost and wrong bytes",
     [](TTestResult& R) {
       // Verified with one wrong and four lost bytes: 40960 sent minus 4 lost gives 40955 read,
       // and exit code 2 makes a JUnit failure whose type is the End text and whose message is the
       // summary followed by the exit code.
       R.Verified = true;
       R.Settings = {9600, "SPACE", 7, "1.5", true, true, true, "TOGGLE", "HANDSHAKE"};
       R.Read = 40955;
       R.Wrong = 1;
       R.Lost = 4;
       // Mapped in order to frame 1, parity 2, overrun 3, buffer overrun 4 and break 5, as the
       // expected object shows.
       R.LineErrors = {1, 2, 3, 4, 5};
       // Fault bytes are written as upper-case hex, the four lost bytes as one string and the
       // wrong byte as received CF against expected 30; each fault also becomes a line of the
       // failure text.
       R.Faults = {Lost(20000, "\x20\x21\x22\x23"), Wrong(30000, 0xCF, 0x30)};
       R.End = "completed";
       R.ExitCode = 2;
     },
     {{R"(["verified"])", "true"},
      {R"(["settings"]["parity"])", R"("SPACE")"},
      {R"(["settings"]["stop_bits"])", R"("1.5")"},
      {R"(["settings"]["rts_circuit"])", R"("HANDSHAKE")"},
      {R"(["counts"])", R"({"lost": 4, "read": 40955, "sent": 40960, "wrong": 1})"},
      {R"(["line_errors"])", R"({"break": 5, "buffer_overrun": 4, "frame": 1, "overrun": 3, "parity": 2})"},
      {R"(["faults"])",
       R"([{"bytes": "20212223", "kind": "lost", "offset": 20000}, )"
       R"({"expected": "30", "kind": "wrong", "offset": 30000, "received": "CF"}])"},
      {R"(["faults_omitted"])", "0"},
      {R"(["exit_code"])", "2"}},
     {{"testsuite@failures", R"("1")"},
      {"failure@message", R"("SEND=40960 READ=40955 WRONG=1 LOST=4 exit code 2")"},
      {"failure@type", R"("completed")"},
      {"failure", R"("completed\nlost 4 bytes at offset 20000: 20212223\n)"
                  R"(wrong byte at offset 30000: received CF, expected 30\n")"}}},
    {"a PRBS stream with a slip and bit errors",
     [](TTestResult& R) {
       // BER is bit errors over bits checked: 3 / 320000 = 9.375e-06, which joins the summary
       // along with BIT_ERRORS, BITS_CHECKED and RESYNCS.
       R.Verified = true;
       R.StreamChecked = true;
       R.Wrong = 1;
       R.BitErrors = 3;
       R.BitsChecked = 320000;
       R.Resyncs = 3;
       // A resync writes lost only when bytes were lost and added only when added, and neither
       // when both are zero, as at offset 9500; the schema refuses one carrying both.
       R.Faults = {Resync(2996, 3, 0), BitErrors(7000, 0x5B, 0x1B), Resync(9000, 0, 2), Resync(9500, 0, 0)};
       R.ExitCode = 2;
     },
     {{R"(["stream_check"])", R"({"ber": 9.375e-06, "bit_errors": 3, "bits_checked": 320000, "resyncs": 3})"},
      {R"(["faults"])",
       R"([{"kind": "resync", "lost": 3, "offset": 2996}, )"
       R"({"expected": "1B", "kind": "bit errors", "offset": 7000, "received": "5B"}, )"
       R"({"added": 2, "kind": "resync", "offset": 9000}, {"kind": "resync", "offset": 9500}])"}},
     {{"failure@message",
       R"("SEND=40960 READ=40960 WRONG=1 LOST=0 BIT_ERRORS=3 BITS_CHECKED=320000 BER=9.375e-06 RESYNCS=3 exit code 2")"},
      {"failure", R"("completed\nresync at offset 2996: 3 bytes lost\n)"
                  R"(bit errors at offset 7000: received 5B, expected 1B\n)"
                  R"(resync at offset 9000: 2 bytes added\nresync at offset 9500\n")"}}},
    {"a checked stream that never got its bits",
     [](TTestResult& R) {
       // With no bits checked, ber is null rather than a quotient of zero by zero, and the summary
       // leaves out BER=.
       R.StreamChecked = true;
       R.Read = 0;
     },
     {{R"(["stream_check"])", R"({"ber": null, "bit_errors": 0, "bits_checked": 0, "resyncs": 0})"}},
     {{"system-out", R"("SEND=40960 READ=0 WRONG=0 LOST=0 BIT_ERRORS=0 BITS_CHECKED=0 RESYNCS=0\n)"
                     R"(port COM9 (simulated loop-back plug)\n)"
                     R"(line errors: frame 0, parity 0, overrun 0, buffer overrun 0, break 0\n")"}}},
    {"no line errors, no measured rate, a device error",
     [](TTestResult& R) {
       // An empty test name is written as an empty string in JSON, while the JUnit test case takes
       // the port as its name.
       R.TestName = "";
       // Unavailable line errors give null and drop the line-errors line from system-out, whatever
       // values the counters hold.
       R.LineErrorsAvailable = false;
       R.LineErrors = {7, 7, 7, 7, 7};  // whatever is there means nothing
       // Likewise an unmeasured rate writes measured null although MeasuredRate holds 123.
       R.RateMeasured = false;
       R.MeasuredRate = 123;
       R.End = "device error";
       // The inner CR LF becomes one space and the trailing one is dropped, so "Code: 5." and the
       // rest share one line; the failure text puts the End text and a colon in front.
       R.Message = "System Error.  Code: 5.\r\nInput/output error: /dev/ttyUSB0\r\n";
       R.ExitCode = 1;
     },
     {{R"(["line_errors"])", "null"},
      {R"(["rate"]["measured_bytes_per_second"])", "null"},
      {R"(["test_name"])", R"("")"},
      {R"(["end"])", R"("device error")"},
      // The files carry the message on one line.
      {R"(["message"])", R"("System Error.  Code: 5. Input/output error: /dev/ttyUSB0")"}},
     {{"testcase@name", R"("COM9")"},  // a run without a test is named by its port
      {"failure@type", R"("device error")"},
      {"failure", R"("device error: System Error.  Code: 5. Input/output error: /dev/ttyUSB0\n")"},
      {"system-out", R"("SEND=40960 READ=40960 WRONG=0 LOST=0\nport COM9 (simulated loop-back plug)\n")"}}},
    {"awkward strings",
     [](TTestResult& R) {
       R.CommandLine = {"NAME=\"quoted\"", "C:\\dir\\", std::string("tab\tnl\nnul", 10) + '\0' + "\x1F\x7F",
                        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",   // well-formed: kept
                        "\xFF\xC3 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82",  // not UTF-8
                        "\xEF\xBF\xBE"};  // U+FFFE: JSON takes it, XML does not
       R.TestName = "<a & 'b'>\t\"c\"\x01]]>\n";  // an attribute keeps its tab and line feed
       // Angle brackets in the port must be escaped in the XML attribute and text, and they read
       // back unchanged in classname and system-out.
       R.Port = "COM<9>";
       // Each lone high byte in the device becomes U+FFFD in both documents.
       R.Device = "\xE9t\xE9";
       R.End = "error";
       // The failure text is the End text, a colon and the message with its trailing CR LF
       // removed.
       R.Message = "Cannot open \"x\"\r\n";
       R.ExitCode = 1;
     },
     {{R"(["command_line"][0])", R"("NAME=\"quoted\"")"},
      {R"(["command_line"][1])", R"("C:\\dir\\")"},
      {R"(["command_line"][2])", R"("tab\tnl\nnul\u0000\u001f\u007f")"},
      {R"(["command_line"][3])", R"("caf\u00e9 \u20ac \ud83d\ude00")"},
      // Each byte that starts no well-formed sequence stands as one U+FFFD.
      {R"(["command_line"][4])",
       R"("\ufffd\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd \ufffd\ufffd")"},
      {R"(["command_line"][5])", R"("\ufffe")"},
      {R"(["test_name"])", R"("<a & 'b'>\t\"c\"\u0001]]>\n")"},
      {R"(["device"])", R"("\ufffdt\ufffd")"}},
     {{"testcase@classname", R"("zavo.COM<9>")"},
      {"testcase@name", R"("<a & 'b'>\t\"c\"\ufffd]]>\n")"},
      {"failure", R"("error: Cannot open \"x\"\n")"},
      {"system-out", R"("SEND=40960 READ=40960 WRONG=0 LOST=0\nport COM<9> (\ufffdt\ufffd)\n)"
                     R"(line errors: frame 0, parity 0, overrun 0, buffer overrun 0, break 0\n")"}}},
    {"a thousand faults kept, the rest counted",
     [](TTestResult& R) {
       R.Verified = true;
       // Alternating kinds at offsets ten apart: even indices are lost, odd are wrong, so index
       // 998 is a lost fault at 9980 and 999 a wrong one at 9990.
       for (std::uint64_t I = 0; I < TTestResult::MaxFaults; ++I)
         R.Faults.push_back(I % 2 ? Wrong(I * 10, 0xFF, 0x00) : Lost(I * 10, std::string("\x00\xFF", 2)));
       // With the list exactly full, FaultsOmitted is written as given.
       R.FaultsOmitted = 234;
       R.ExitCode = 2;
     },
     {{R"(["faults"].__len__())", "1000"},
      {R"(["faults"][998])", R"({"bytes": "00FF", "kind": "lost", "offset": 9980})"},
      {R"(["faults"][999])", R"({"expected": "00", "kind": "wrong", "offset": 9990, "received": "FF"})"},
      {R"(["faults_omitted"])", "234"}},
     {{"testsuite@failures", R"("1")"}}},
    {"more faults than kept are handed over",
     [](TTestResult& R) {
       // Three faults past the limit are dropped from the list and added to the omitted count: the
       // first thousand stay, the last at offset 999, and 5 + 3 gives 8.
       for (std::uint64_t I = 0; I < TTestResult::MaxFaults + 3; ++I) R.Faults.push_back(Wrong(I, 1, 2));
       R.FaultsOmitted = 5;
       R.ExitCode = 2;
     },
     {{R"(["faults"].__len__())", "1000"},
      {R"(["faults"][-1]["offset"])", "999"},
      {R"(["faults_omitted"])", "8"}},
     {}},
    {"numbers at their limits",
     [](TTestResult& R) {
       // Counts are written as exact integers: the largest uint64 and 2^53 + 1 would both come out
       // rounded had they passed through a double.
       R.Sent = std::numeric_limits<std::uint64_t>::max();
       R.Read = (std::uint64_t{1} << 53) + 1;  // beyond a double's exact integers
       // 4294967295 is the largest 32-bit unsigned value.
       R.Settings.Baud = 4294967295u;
       // Doubles are written with enough digits to parse back to the same value, so 0.1 + 0.2
       // shows 0.30000000000000004 in JSON, while the JUnit time rounds it to 0.300; 1e-300 below
       // must survive the same way.
       R.DurationSeconds = 0.1 + 0.2;
       R.NominalRate = 1.0 / 3.0;
       R.MeasuredRate = 1e-300;
       // Exit code 130 with End interrupted still gives a failure element whose message ends in
       // exit code 130.
       R.ExitCode = 130;
       R.End = "interrupted";
     },
     {{R"(["counts"]["sent"])", "18446744073709551615"},
      {R"(["counts"]["read"])", "9007199254740993"},
      {R"(["settings"]["baud"])", "4294967295"},
      {R"(["duration_seconds"])", "0.30000000000000004"},
      {R"(["rate"]["nominal_bytes_per_second"])", "0.3333333333333333"},
      {R"(["rate"]["measured_bytes_per_second"])", "1e-300"}},
     {{"failure@message", R"("SEND=18446744073709551615 READ=9007199254740993 WRONG=0 LOST=0 exit code 130")"},
      {"testsuite@time", R"("0.300")"}}},
    {"an XOFF overshoot",
     [](TTestResult& R) {
       R.HasOvershoot = true;
       // The three values map to xoffs 3, bytes 12 and most 6.
       R.Overshoot = {3, 12, 6};
     },
     {{R"(["xoff_overshoot"])", R"({"bytes": 12, "most": 6, "xoffs": 3})"}},
     {}},
    {"a rate over too little to judge",
     [](TTestResult& R) {
       R.RateMeasured = false;
       R.RateNotJudged = true;
       // RateSpan's 20 bytes and 0.0016 seconds fill not_judged, while its least_bytes 200 and
       // least_seconds 0.1 are supplied by the writer, not by this case.
       R.RateSpan = {20, 0.0016, 0};
     },
     {{R"(["rate"])", R"({"measured_bytes_per_second": null, "nominal_bytes_per_second": 11520, )"
                      R"("not_judged": {"bytes": 20, "least_bytes": 200, "least_seconds": 0.1, )"
                      R"("seconds": 0.0016}})"}},
     {}},
    {"a latency run with a frame back late",
     [](TTestResult& R) {
       R.HasLatency = true;
       R.Latency.LateBytes = 16;
       R.Latency.LateFrames = 1;
       // The late counts join the summary after LOST=, and exit code 2 makes the JUnit case a
       // failure.
       R.ExitCode = 2;
     },
     {{R"(["latency"]["late_bytes"])", "16"}, {R"(["latency"]["late_frames"])", "1"}},
     {{"failure@message", R"("SEND=40960 READ=40960 WRONG=0 LOST=0 LATE_BYTES=16 LATE_FRAMES=1 exit code 2")"}}},
    {"no finite numbers to write",
     [](TTestResult& R) {
       // JSON has no NaN or infinity: the NaN duration and the infinite nominal rate are written
       // as 0, the infinite measured rate as null, and the JUnit time as 0.000.
       R.DurationSeconds = std::numeric_limits<double>::quiet_NaN();
       R.NominalRate = std::numeric_limits<double>::infinity();
       R.MeasuredRate = std::numeric_limits<double>::infinity();
     },
     {{R"(["duration_seconds"])", "0"},
      {R"(["rate"])", R"({"measured_bytes_per_second": null, "nominal_bytes_per_second": 0})"}},
     {{"testsuite@time", R"("0.000")"}}},
};

}  // namespace

class TestResultDocuments : public testing::TestWithParam<TDocumentCase> {};

TEST_P(TestResultDocuments, ValidAndReadBackAsWritten) {
  // Each case starts from CleanPass and applies its own change, so its table lists only what
  // differs.
  TTestResult Result = CleanPass();
  GetParam().Change(Result);

  const std::string Json = ResultJson(Result);
  // SchemaProblems returns an empty string for a valid document; on failure the whole document is
  // printed beside it.
  EXPECT_EQ(SchemaProblems(Json), "") << Json;
  std::vector<std::string> Paths;
  for (const auto& [Where, Value] : GetParam().Json) Paths.push_back(Where);
  ExpectValues(JsonValues(Json, Paths), GetParam().Json);

  const std::string Xml = ResultJUnit(Result);
  // The JUnit document must pass its own check before anything is read from it.
  EXPECT_EQ(JUnitProblems(Xml), "") << Xml;
  Paths.clear();
  for (const auto& [Where, Value] : GetParam().Xml) Paths.push_back(Where);
  ExpectValues(XmlValues(Xml, Paths), GetParam().Xml);
}

// The empty first argument leaves no prefix; googletest names may hold only letters, digits and
// underscores, so every other character of a case's name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(, TestResultDocuments, testing::ValuesIn(DocumentCases),
                         [](const testing::TestParamInfo<TDocumentCase>& Info) {
                           std::string Name;
                           for (const char C : std::string(Info.param.Name))
                             Name += isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return Name;
                         });

// The checks themselves must catch what a broken writer would produce, or the table above
// proves nothing.
TEST(TestResultChecks, RefuseDocumentsThatBreakTheFormat) {
  // Every bad document below is this valid one with a single textual edit, so each breaks one
  // rule.
  const std::string Good = ResultJson(CleanPass());
  // Replaces the first occurrence of From, which relies on the writer's exact spacing such as
  // "key": value; a From that is not found is reported and the text returned unchanged, so the
  // schema check below fails as well.
  const auto Changed = [&](const std::string& From, const std::string& To) {
    std::string Text = Good;
    const auto At = Text.find(From);
    EXPECT_NE(At, std::string::npos) << From;
    return At == std::string::npos ? Text : Text.replace(At, From.size(), To);
  };
  const struct {
    const char* Name;
    std::string Json;
  } Bad[] = {
      {"parity out of its set", Changed(R"("parity": "NO")", R"("parity": "N")")},
      {"a required key missing", Changed(R"("verified": false,)", "")},
      {"a key of no such name", Changed(R"("verified": false,)", R"("verified": false, "extra": 1,)")},
      {"a key twice", Changed(R"("verified": false,)", R"("verified": false, "verified": true,)")},
      {"NaN", Changed(R"("duration_seconds": 3.5)", R"("duration_seconds": NaN)")},
      {"a count that is not an integer", Changed(R"("sent": 40960)", R"("sent": 40960.5)")},
      {"lower-case hex", Changed(R"("faults": [])",
                                 R"("faults": [{"kind": "wrong", "offset": 1, "received": "cf", "expected": "30"}])")},
      {"a raw byte that is not UTF-8", Changed("Loop-back", "Loop\xFF" "back")},
      {"a raw control character", Changed("Loop-back", "Loop\x01" "back")},
      {"a resync both lost and added",
       Changed(R"("faults": [])", R"("faults": [{"kind": "resync", "offset": 1, "lost": 2, "added": 3}])")},
      {"bit errors without what was expected",
       Changed(R"("faults": [])", R"("faults": [{"kind": "bit errors", "offset": 1, "received": "CF"}])")},
      {"a stream check without its BER",
       Changed(R"("verified": false,)",
               R"("verified": false, "stream_check": {"bit_errors": 0, "bits_checked": 0, "resyncs": 0},)")},
  };
  // Each edit must produce a nonempty problem text, and its case is named on failure.
  for (const auto& B : Bad) EXPECT_NE(SchemaProblems(B.Json), "") << B.Name;

  const std::string GoodXml = ResultJUnit(CleanPass());
  EXPECT_EQ(JUnitProblems(GoodXml), "");
  std::string Unclosed = GoodXml;
  // Removing the 11 characters of </testcase> leaves the element unclosed, so the XML is no longer
  // well-formed.
  Unclosed.replace(Unclosed.find("</testcase>"), 11, "");
  std::string Miscounted = GoodXml;
  // failures="0" is 12 characters; claiming one failure with no failure element must be caught by
  // the count check.
  Miscounted.replace(Miscounted.find(R"(failures="0")"), 12, R"(failures="1")");
  // The third document is well-formed apart from a control character that XML forbids.
  for (const std::string& Xml : {Unclosed, Miscounted, std::string("<testsuites>\x01</testsuites>")})
    EXPECT_NE(JUnitProblems(Xml), "") << Xml;
}

namespace {

// A port entry that ran: CleanPass with this port and device, changed by Change, with the entry's
// exit code copied from the changed result so the two agree.
TPortResult Ran(const std::string& Port, const std::string& Device,
                const std::function<void(TTestResult&)>& Change = [](TTestResult&) {}) {
  TPortResult P;
  P.Port = Port;
  P.Device = Device;
  P.HasResult = true;
  P.Result = CleanPass();
  P.Result.Port = Port;
  P.Result.Device = Device;
  Change(P.Result);
  P.ExitCode = P.Result.ExitCode;
  return P;
}

// A port entry with no result, carrying the message and exit code 1.
TPortResult NotOpened(const std::string& Port, const std::string& Device, const std::string& Message) {
  TPortResult P;
  P.Port = Port;
  P.Device = Device;
  P.Message = Message;
  P.ExitCode = 1;
  return P;
}

// Takes the entry by value and returns a copy with the sweep step and its outcome set, so it wraps
// Ran or NotOpened directly.
TPortResult Stepped(TPortResult P, const std::string& Step, const std::string& Outcome) {
  P.Step = Step;
  P.Outcome = Outcome;
  return P;
}

TPortResult Directed(TPortResult P, const std::string& Direction) {
  P.Direction = Direction;
  return P;
}

// Applied as a Ran change: 40960 read minus 3 gives 40957, with one lost fault at offset 1000 and
// exit code 2.
void LoseThree(TTestResult& R) {
  R.Verified = true;
  R.Read -= 3;
  R.Lost = 3;
  R.Faults = {Lost(1000, "\x01\x02\x03")};
  R.ExitCode = 2;
}

// Failures and Errors are the expected JUnit suite counts; ExitCode is set on the run directly
// rather than derived from the ports.
struct TRunCase {
  const char* Name;
  std::string Kind, Sweep;
  std::vector<TPortResult> Ports;
  int ExitCode;
  TChecks Json;
  std::size_t Failures, Errors;  // of the JUnit document, which has a test case per entry
  TChecks Xml;
};

void PrintTo(const TRunCase& Case, std::ostream* Out) { *Out << Case.Name; }

// In the first row, the unopened port becomes an error test case named by the run's test name,
// with time 0.000 and only a port line in system-out, its message without CR LF. In the pair row
// each test case's name adds its direction after a comma, and the losing direction is a failure.
// In the sweep row every entry shares one port and is told apart by its step.
const TRunCase RunCases[] = {
    {"ports: one ran, one could not open", "ports", "",
     {Ran("1 loop", "loop"),
      NotOpened("2 /dev/ttyUSB7", "/dev/ttyUSB7", "Cannot open /dev/ttyUSB7: No such file or directory\r\n")},
     1,
     {{R"(["kind"])", R"("ports")"},
      {R"(["sweep"])", "null"},
      {R"(["ports"][0]["step"])", "null"},
      {R"(["ports"][0]["outcome"])", "null"},
      {R"(["ports"][0]["direction"])", "null"},
      {R"(["ports"][0]["exit_code"])", "0"},
      {R"(["ports"][1]["result"])", "null"},
      {R"(["ports"][1]["message"])", R"("Cannot open /dev/ttyUSB7: No such file or directory")"},
      {R"(["ports"][1]["exit_code"])", "1"},
      {R"(["exit_code"])", "1"}},
     0, 1,
     {{"testcase[1]@classname", R"("zavo.1 loop")"},
      {"testcase[2]@classname", R"("zavo.2 /dev/ttyUSB7")"},
      {"testcase[2]@name", R"("Loop-back smoke")"},
      {"testcase[2]@time", R"("0.000")"},
      {"error@message", R"("Cannot open /dev/ttyUSB7: No such file or directory")"},
      {"error", R"("Cannot open /dev/ttyUSB7: No such file or directory")"},
      {"testcase[2]/system-out", R"("port 2 /dev/ttyUSB7 (/dev/ttyUSB7)\n")"}}},
    {"pair: both directions, one losing bytes", "pair", "",
     {Directed(Ran("1 loop", "loop"), "loop:lose=1000+3 -> loop"),
      Directed(Ran("2 loop:lose=1000+3", "loop:lose=1000+3", LoseThree), "loop -> loop:lose=1000+3")},
     2,
     {{R"(["kind"])", R"("pair")"},
      {R"(["ports"][0]["direction"])", R"("loop:lose=1000+3 -> loop")"},
      {R"(["ports"][1]["result"]["faults"])", R"([{"bytes": "010203", "kind": "lost", "offset": 1000}])"},
      {R"(["ports"][1]["exit_code"])", "2"}},
     1, 0,
     {{"testcase[1]@name", R"("Loop-back smoke, loop:lose=1000+3 -> loop")"},
      {"testcase[2]@name", R"("Loop-back smoke, loop -> loop:lose=1000+3")"},
      {"failure@message", R"("SEND=40960 READ=40957 WRONG=0 LOST=3 exit code 2")"},
      {"testcase[2]/system-out",
       R"("direction loop -> loop:lose=1000+3\nSEND=40960 READ=40957 WRONG=0 LOST=3\n)"
       R"(port 2 loop:lose=1000+3 (loop:lose=1000+3)\n)"
       R"(line errors: frame 0, parity 0, overrun 0, buffer overrun 0, break 0\n")"}}},
    {"sweep: a step taken, one rounded, one refused", "sweep", "BAUD",
     {Stepped(Ran("1 loop", "loop", [](TTestResult& R) { R.Settings.Baud = 9600; }), "BAUD=9600", "taken"),
      Stepped(Ran("1 loop", "loop", [](TTestResult& R) { R.Settings.Baud = 115384; }), "BAUD=115200",
              "rounded to 115384"),
      Stepped(NotOpened("1 loop", "loop", "Cannot set baud rate 4000000: Invalid argument\r\n"), "BAUD=4000000",
              "refused: Invalid argument")},
     1,
     {{R"(["sweep"])", R"("BAUD")"},
      {R"( and [p["step"] for p in d["ports"]])", R"(["BAUD=9600", "BAUD=115200", "BAUD=4000000"])"},
      {R"(["ports"][1]["outcome"])", R"("rounded to 115384")"},
      {R"(["ports"][1]["result"]["settings"]["baud"])", "115384"},
      {R"(["ports"][2]["result"])", "null"}},
     0, 1,
     {{"testcase[3]@name", R"("Loop-back smoke, BAUD=4000000")"},
      {"error@message", R"("Cannot set baud rate 4000000: Invalid argument")"},
      {"testcase[2]/system-out",
       R"("step BAUD=115200: rounded to 115384\nSEND=40960 READ=40960 WRONG=0 LOST=0\nport 1 loop (loop)\n)"
       R"(line errors: frame 0, parity 0, overrun 0, buffer overrun 0, break 0\n")"}}},
    {"a port ended by a device error, another interrupted", "ports", "",
     {Ran("1 loop", "loop", [](TTestResult& R) {
        // A device error and an interrupt both count as JUnit errors, not failures, so this row
        // expects 0 failures and 2 errors.
        R.TestName = "";
        R.End = "device error";
        R.Message = "Input/output error\r\n";
        R.ExitCode = 1;
      }),
      Ran("2 loop", "loop", [](TTestResult& R) {
        R.End = "interrupted";
        R.ExitCode = 130;
      })},
     130,
     {{R"(["ports"][0]["result"]["end"])", R"("device error")"},
      {R"(["ports"][1]["exit_code"])", "130"}},
     0, 2,  // neither said whether its line is good
     {{"testcase[1]/error@type", R"("device error")"},
      {"testcase[2]/error@message", R"("SEND=40960 READ=40960 WRONG=0 LOST=0 exit code 130")"}}},
};

}  // namespace

class TestRunResultDocuments : public testing::TestWithParam<TRunCase> {};

TEST_P(TestRunResultDocuments, ValidAndReadBackAsWritten) {
  const TRunCase& C = GetParam();
  // The run's own fields are fixed; only Kind, Sweep, Ports and ExitCode come from the row.
  TRunResult Run;
  Run.Version = "0.1.0-42-gabcdef0";
  Run.CommandLine = {"loop", "loop:lose=1000+3", "ERR"};
  Run.TestName = "Loop-back smoke";
  Run.Kind = C.Kind;
  Run.Sweep = C.Sweep;
  Run.StartTime = "2026-12-16T20:15:03.120Z";
  Run.DurationSeconds = 7.25;
  Run.Ports = C.Ports;
  Run.End = "completed";
  Run.ExitCode = C.ExitCode;

  const std::string Json = RunResultJson(Run);
  EXPECT_EQ(SchemaProblems(Json), "") << Json;
  // The last check's value is a placeholder, filled in below with the row's port list.
  TChecks Checks = {{R"(["format_version"])", "2"},
                    {R"(["command_line"])", R"(["loop", "loop:lose=1000+3", "ERR"])"},
                    {R"(["duration_seconds"])", "7.25"},
                    {R"( and [p["port"] for p in d["ports"]])", ""}};
  std::string Ports;
  // Builds the list as json.dumps prints it, quoted and joined with ", ", giving ["1 loop", "2
  // /dev/ttyUSB7"] for the first row.
  for (const TPortResult& P : C.Ports) Ports += (Ports.empty() ? "" : ", ") + ("\"" + P.Port + "\"");
  Checks.back().second = "[" + Ports + "]";
  Checks.insert(Checks.end(), C.Json.begin(), C.Json.end());
  // Each port that ran holds its whole document, as a run of that port alone would write it.
  for (std::size_t I = 0; I < C.Ports.size(); ++I)
    if (C.Ports[I].HasResult)
      Checks.push_back({"[\"ports\"][" + std::to_string(I) + "][\"result\"]",
                        JsonValues(ResultJson(C.Ports[I].Result), {""}).at(0)});
  std::vector<std::string> Paths;
  for (const auto& [Where, Value] : Checks) Paths.push_back(Where);
  ExpectValues(JsonValues(Json, Paths), Checks);

  const std::string Xml = RunResultJUnit(Run);
  // The second argument is the number of test cases the JUnit document must hold, one per port
  // entry.
  EXPECT_EQ(JUnitProblems(Xml, C.Ports.size()), "") << Xml;
  // Attribute values come back as JSON strings, so the counts are quoted; time is the run's 7.25
  // seconds to three decimals.
  Checks = {{"testsuite@failures", "\"" + std::to_string(C.Failures) + "\""},
            {"testsuite@errors", "\"" + std::to_string(C.Errors) + "\""},
            {"testsuite@time", R"("7.250")"}};
  Checks.insert(Checks.end(), C.Xml.begin(), C.Xml.end());
  Paths.clear();
  for (const auto& [Where, Value] : Checks) Paths.push_back(Where);
  ExpectValues(XmlValues(Xml, Paths), Checks);
}

INSTANTIATE_TEST_SUITE_P(, TestRunResultDocuments, testing::ValuesIn(RunCases),
                         [](const testing::TestParamInfo<TRunCase>& Info) {
                           std::string Name;
                           for (const char C : std::string(Info.param.Name))
                             Name += isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return Name;
                         });

// The schema must hold a run's document to its shape, and each port's document to version 1.
TEST(TestResultChecks, RefuseRunDocumentsThatBreakTheFormat) {
  // A minimal run nesting one port's document and one entry with result null, so edits can reach
  // either level.
  TRunResult Run;
  Run.TestName = "Loop-back smoke";
  Run.Kind = "ports";
  Run.StartTime = "2026-12-16T20:15:03.120Z";
  Run.Ports = {Ran("1 loop", "loop"), NotOpened("2 loop", "loop", "refused\r\n")};
  Run.End = "completed";
  // The first "format_version": 1 and "verified": false lie inside the nested port document, and
  // "result": null belongs to the unopened port, which is how the edits below reach the inner
  // level.
  const std::string Good = RunResultJson(Run);
  EXPECT_EQ(SchemaProblems(Good), "") << Good;
  const auto Changed = [&](const std::string& From, const std::string& To) {
    std::string Text = Good;
    const auto At = Text.find(From);
    EXPECT_NE(At, std::string::npos) << From;
    return At == std::string::npos ? Text : Text.replace(At, From.size(), To);
  };
  const struct {
    const char* Name;
    std::string Json;
  } Bad[] = {
      {"a version of no such number", Changed(R"("format_version": 2)", R"("format_version": 3)")},
      {"a port's document that is not version 1",
       Changed(R"("format_version": 1)", R"("format_version": 2)")},
      {"a port's document missing a key", Changed(R"("verified": false,)", "")},
      {"a port's entry with a key of no such name", Changed(R"("step": null,)", R"("step": null, "extra": 1,)")},
      {"a port's entry missing its result", Changed(R"("result": null,)", "")},
      {"a run's key of no such name", Changed(R"("kind": "ports",)", R"("kind": "ports", "extra": 1,)")},
      {"a kind of no such name", Changed(R"("kind": "ports")", R"("kind": "many")")},
      {"a sweep without its setting", Changed(R"("kind": "ports")", R"("kind": "sweep")")},
      {"a setting swept outside a sweep", Changed(R"("sweep": null)", R"("sweep": "BAUD")")},
      {"a step's outcome of no such kind", Changed(R"("outcome": null)", R"("outcome": "maybe")")},
  };
  // Each edit must produce a nonempty problem text.
  for (const auto& B : Bad) EXPECT_NE(SchemaProblems(B.Json), "") << B.Name;

  // A JUnit document whose counts do not add up.
  const std::string Xml = RunResultJUnit(Run);
  // The unopened port gives the suite one error, so errors="1" is there to change.
  EXPECT_EQ(JUnitProblems(Xml, 2), "") << Xml;
  std::string Miscounted = Xml;
  // errors="1" is 10 characters; setting it to 0 leaves the suite count disagreeing with its test
  // cases.
  Miscounted.replace(Miscounted.find(R"(errors="1")"), 10, R"(errors="0")");
  EXPECT_NE(JUnitProblems(Miscounted, 2), "");
  // The unchanged document is refused too when one test case is expected instead of two.
  EXPECT_NE(JUnitProblems(Xml, 1), "");
}

TEST(TestResultFile, StepsAroundAStaleTemporaryFileOfTheSameProcessId) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/run.json";
  // A file is planted at the result path plus .tmp and this process's id before the write.
  const std::string Stale = Dir.WriteFile("run.json.tmp" + std::to_string(getpid()), "someone else's");
  EXPECT_EQ(WriteResultFile(Path, "new"), "");
  // 3 bytes is "new"; the planted file keeps the 14 bytes it was given.
  EXPECT_EQ(std::filesystem::file_size(Path), 3u);
  EXPECT_EQ(std::filesystem::file_size(Stale), 14u);  // not ours: neither used nor removed
  // Exactly the result and the planted file remain, so no temporary file of the writer's own is
  // left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 2);
}

TEST(TestResultFile, IsCreatedWithTheUsualModeUnderTheUmask) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/run.json";
  // umask 027 turns the usual 0666 into 0640, owner read-write and group read; it is restored
  // before the assertion so a failure cannot leave it changed.
  const mode_t Old = umask(027);
  const std::string Error = WriteResultFile(Path, "{}");
  umask(Old);
  ASSERT_EQ(Error, "");
  EXPECT_EQ(std::filesystem::status(Path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}
