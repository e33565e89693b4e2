// The result file's two documents. Both are written by hand: their shapes are small and fixed,
// and what needs care is the text in them, which comes from the command line and the catalogue
// and may hold any bytes at all.
#include "ComTest/report/TestResult.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "ComTest/SysUtils.h"
#include "ComTest/report/Statistics.h"
#include "platform/AtomicFile.h"
#include "platform/Text.h"

namespace {

constexpr char32_t ReplacementChar = 0xFFFD;

/// The length of the well-formed UTF-8 sequence at S[At], or 0 when the byte there starts none
/// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Length(const std::string& S, std::size_t At, char32_t& Code) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(S[I]); };
  const unsigned char Lead = Byte(At);
  if (Lead < 0x80) {
    Code = Lead;
    return 1;
  }
  std::size_t Length;
  char32_t Min;
  if (Lead >= 0xC2 && Lead <= 0xDF) Length = 2, Min = 0x80, Code = Lead & 0x1F;
  else if (Lead >= 0xE0 && Lead <= 0xEF) Length = 3, Min = 0x800, Code = Lead & 0x0F;
  else if (Lead >= 0xF0 && Lead <= 0xF4) Length = 4, Min = 0x10000, Code = Lead & 0x07;
  else return 0;
  if (At + Length > S.size()) return 0;
  for (std::size_t I = 1; I < Length; ++I) {
    if ((Byte(At + I) & 0xC0) != 0x80) return 0;
    Code = (Code << 6) | (Byte(At + I) & 0x3F);
  }
  if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return Length;
}

void AppendUtf8(std::string& Out, char32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

/// Calls Emit with each character of S, every byte that is not part of well-formed UTF-8 as
/// U+FFFD: both documents are UTF-8, and a reader refuses a document that is not.
template <typename TEmit>
void ForEachChar(const std::string& S, TEmit Emit) {
  for (std::size_t At = 0; At < S.size();) {
    char32_t Code;
    const std::size_t Length = Utf8Length(S, At, Code);
    if (Length == 0) {
      Emit(ReplacementChar);
      ++At;
    } else {
      Emit(Code);
      At += Length;
    }
  }
}

const char HexDigits[] = "0123456789ABCDEF";

std::string Hex(const std::string& Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (const char C : Bytes) {
    Out += HexDigits[static_cast<unsigned char>(C) >> 4];
    Out += HexDigits[static_cast<unsigned char>(C) & 0x0F];
  }
  return Out;
}

std::string Hex(std::uint8_t Byte) { return Hex(std::string(1, static_cast<char>(Byte))); }

/// A message as the result files carry it: on one line. The console's messages end their lines
/// in CR LF and some run to several; inside a file's value, each break between lines becomes a
/// blank after a full stop or a colon, else "; ", and the last line end goes.
std::string OneLine(const std::string& Message) {
  std::string Out;
  for (std::size_t I = 0; I < Message.size();) {
    if (Message[I] != '\r' && Message[I] != '\n') {
      Out += Message[I++];
      continue;
    }
    while (I < Message.size() && (Message[I] == '\r' || Message[I] == '\n')) ++I;
    if (I == Message.size() || Out.empty()) continue;
    Out += Out.back() == '.' || Out.back() == ':' ? " " : "; ";
  }
  return Out;
}

// ---- JSON

std::string JsonString(const std::string& S) {
  std::string Out = "\"";
  ForEachChar(S, [&](char32_t Code) {
    if (Code == '"' || Code == '\\') {
      Out += '\\';
      Out += static_cast<char>(Code);
    } else if (Code < 0x20 || Code == 0x7F) {
      Out += "\\u00";
      Out += HexDigits[Code >> 4];
      Out += HexDigits[Code & 0x0F];
    } else {
      AppendUtf8(Out, Code);
    }
  });
  return Out + "\"";
}

/// The shortest text that reads back as the same double; JSON has no NaN or infinity, and the
/// values written this way are durations and rates, for which 0 says "nothing to tell".
std::string JsonNumber(double Value) {
  if (!std::isfinite(Value)) return "0";
  char Buffer[32];
  const auto End = std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr;
  return std::string(Buffer, End);
}

std::string JsonNumber(std::uint64_t Value) { return std::to_string(Value); }

const char* JsonBool(bool Value) { return Value ? "true" : "false"; }

// ---- XML

/// Text for XML 1.0 content, or with InAttribute an attribute value. An attribute's tab and line
/// feed, and any carriage return, are written as references, or a parser would turn them into
/// blanks; other control characters, and U+FFFE and U+FFFF, are not XML characters at all.
std::string XmlText(const std::string& S, bool InAttribute = true) {
  std::string Out;
  ForEachChar(S, [&](char32_t Code) {
    switch (Code) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&apos;"; break;
      case '\t': Out += InAttribute ? "&#9;" : "\t"; break;
      case '\n': Out += InAttribute ? "&#10;" : "\n"; break;
      case '\r': Out += "&#13;"; break;
      default:
        AppendUtf8(Out, Code < 0x20 || Code == 0xFFFE || Code == 0xFFFF ? ReplacementChar : Code);
    }
  });
  return Out;
}

std::string Seconds(double Value) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof Buffer, "%.3f", std::isfinite(Value) ? Value : 0.0);
  return Buffer;
}

std::string FaultLine(const TFault& Fault) {
  const std::string At = " at offset " + std::to_string(Fault.Offset);
  switch (Fault.Kind) {
    case TFault::fkLost:
      return "lost " + ByteCount(Fault.Lost.size()) + At + ": " + Hex(Fault.Lost);
    case TFault::fkResync:
      if (Fault.CharsLost) return "resync" + At + ": " + ByteCount(Fault.CharsLost) + " lost";
      if (Fault.CharsAdded) return "resync" + At + ": " + ByteCount(Fault.CharsAdded) + " added";
      return "resync" + At;
    case TFault::fkAdded:
      return std::to_string(Fault.Added.size()) + " bytes added" + At + ": " + Hex(Fault.Added);
    case TFault::fkBitErrors:
      return "bit errors" + At + ": received " + Hex(Fault.Received) + ", expected " +
             Hex(Fault.Expected);
    case TFault::fkWrong:
      break;
  }
  return "wrong byte at offset " + std::to_string(Fault.Offset) + ": received " +
         Hex(Fault.Received) + ", expected " + Hex(Fault.Expected);
}

/// The bit error rate, or none when no bit was checked.
bool Ber(const TTestResult& R, double& Value) {
  if (R.BitsChecked == 0) return false;
  Value = static_cast<double>(R.BitErrors) / static_cast<double>(R.BitsChecked);
  return true;
}

std::string ModeCounts(const TTestResult& R);

std::string Counts(const TTestResult& R) {
  std::string Text = "SEND=" + std::to_string(R.Sent) + " READ=" + std::to_string(R.Read) +
                     " WRONG=" + std::to_string(R.Wrong) + " LOST=" + std::to_string(R.Lost) +
                     (R.Added ? " ADDED=" + std::to_string(R.Added) : std::string()) + ModeCounts(R);
  if (!R.StreamChecked) return Text;
  Text += " BIT_ERRORS=" + std::to_string(R.BitErrors) +
          " BITS_CHECKED=" + std::to_string(R.BitsChecked);
  if (double Value; Ber(R, Value)) {
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%.3e", Value);
    Text += " BER=" + std::string(Buffer);
  }
  return Text + " RESYNCS=" + std::to_string(R.Resyncs);
}

std::string LatencyJson(const TLatencyTotals& L) {
  std::string J = "  \"latency\": {\"frame_timeout_seconds\": " + JsonNumber(L.FrameTimeout) +
                  ", \"late_bytes\": " + JsonNumber(L.LateBytes) +
                  (L.LateFrames ? ", \"late_frames\": " + JsonNumber(L.LateFrames) : "") +
                  ", \"driver\": ";
  if (L.DriverKnown)
    J += std::string("{\"latency_timer_ms\": ") +
         (L.Driver.HasTimer ? std::to_string(L.Driver.TimerMs) : "null") +
         ", \"low_latency\": " + (L.Driver.HasLowLatency ? JsonBool(L.Driver.LowLatency) : "null") +
         "}";
  else
    J += "null";
  J += ",\n    \"frames\": [";
  for (std::size_t I = 0; I < L.Sizes.size(); ++I) {
    const TLatencySummary& S = L.Sizes[I];
    const auto Us = [&](double Value) { return S.Timed ? JsonNumber(Value) : std::string("null"); };
    J += I ? ",\n      " : "\n      ";
    J += "{\"frame_bytes\": " + std::to_string(S.FrameBytes) +
         ", \"round_trips\": " + JsonNumber(S.RoundTrips) + ", \"lost\": " + JsonNumber(S.Lost) +
         ", \"wrong\": " + JsonNumber(S.Wrong) + ", \"timed\": " + JsonNumber(S.Timed) +
         ", \"percentiles_exact\": " + JsonBool(S.Exact) + ", \"min_us\": " + Us(S.MinUs) +
         ", \"median_us\": " + Us(S.MedianUs) + ", \"p90_us\": " + Us(S.P90Us) +
         ", \"p99_us\": " + Us(S.P99Us) + ", \"p999_us\": " + Us(S.P999Us) +
         ", \"max_us\": " + Us(S.MaxUs) + ", \"mean_us\": " + Us(S.MeanUs) +
         ", \"line_us\": " + JsonNumber(S.LineUs) + ", \"histogram\": [";
    for (std::size_t B = 0; B < S.Buckets.size(); ++B)
      J += (B ? ", " : "") + std::string("{\"from_us\": ") + JsonNumber(S.Buckets[B].FromUs) +
           ", \"to_us\": " + JsonNumber(S.Buckets[B].ToUs) +
           ", \"count\": " + JsonNumber(S.Buckets[B].Count) + "}";
    J += "]}";
  }
  return J + (L.Sizes.empty() ? "]},\n" : "\n    ]},\n");
}

std::string EchoJson(const TEchoTotals& E) {
  std::string J = "  \"echo\": {\"received\": " + JsonNumber(E.Received) +
                  ", \"sent_back\": " + JsonNumber(E.SentBack) +
                  ", \"steps\": " + JsonNumber(E.Steps) + ", \"delay_us\": ";
  if (E.Steps)
    J += "{\"median\": " + JsonNumber(E.MedianUs) + ", \"p99\": " + JsonNumber(E.P99Us) +
         ", \"max\": " + JsonNumber(E.MaxUs) + "}";
  else
    J += "null";
  return J + "},\n";
}

/// The latency test's and the reflector's counts, for a JUnit message.
std::string ModeCounts(const TTestResult& R) {
  std::string Text;
  if (R.HasLatency)
    for (const TLatencySummary& S : R.Latency.Sizes)
      Text += " FRAME_" + std::to_string(S.FrameBytes) + ": ROUND_TRIPS=" +
              std::to_string(S.RoundTrips) + " LOST=" + std::to_string(S.Lost) +
              " WRONG=" + std::to_string(S.Wrong);
  if (R.HasLatency && R.Latency.LateBytes)
    Text += " LATE_BYTES=" + std::to_string(R.Latency.LateBytes);
  if (R.HasLatency && R.Latency.LateFrames)
    Text += " LATE_FRAMES=" + std::to_string(R.Latency.LateFrames);
  if (R.HasEcho)
    Text += " RECEIVED=" + std::to_string(R.Echo.Received) +
            " SENT_BACK=" + std::to_string(R.Echo.SentBack);
  return Text;
}

/// A test case's failure or error element (Element): the counts and exit code as its message,
/// the end, the error's message and the faults as its text.
std::string Unsuccessful(const char* Element, const TTestResult& R) {
  std::string Details = R.End;
  if (!R.Message.empty()) Details += ": " + OneLine(R.Message);
  if (!Details.empty() && Details.back() != '\n') Details += '\n';
  const std::size_t Kept = std::min(R.Faults.size(), TTestResult::MaxFaults);
  for (std::size_t I = 0; I < Kept; ++I) Details += FaultLine(R.Faults[I]) + "\n";
  const std::uint64_t Omitted = R.FaultsOmitted + (R.Faults.size() - Kept);
  if (Omitted) Details += std::to_string(Omitted) + " more faults\n";
  const std::string Summary = R.HasCounts ? Counts(R) + " exit code " : "exit code ";
  return "      <" + std::string(Element) + " message=\"" +
         XmlText(Summary + std::to_string(R.ExitCode)) + "\" type=\"" +
         XmlText(R.End) + "\">" + XmlText(Details, false) + "</" + Element + ">\n";
}

/// A test case's standard output: the counts and what the port measured.
std::string SystemOut(const TTestResult& R) {
  std::string Out = R.HasCounts ? Counts(R) + "\n" : "";
  Out += "port " + R.Port + " (" + R.Device + ")\n";
  if (R.HasLatency)
    for (const TLatencySummary& S : R.Latency.Sizes)
      if (S.Timed)
        Out += "frames of " + ByteCount(S.FrameBytes) + ": round trip median " +
               JsonNumber(S.MedianUs) + " us, 99 % " + JsonNumber(S.P99Us) + " us, max " +
               JsonNumber(S.MaxUs) + " us\n";
  if (R.HasEcho && R.Echo.Steps)
    Out += "echo delay median " + JsonNumber(R.Echo.MedianUs) + " us, max " +
           JsonNumber(R.Echo.MaxUs) + " us\n";
  if (R.LineErrorsAvailable) {
    const auto& E = R.LineErrors;
    Out += "line errors: frame " + std::to_string(E.Frame) + ", parity " +
           std::to_string(E.Parity) + ", overrun " + std::to_string(E.Overrun) +
           ", buffer overrun " + std::to_string(E.BufferOverrun) + ", break " +
           std::to_string(E.Break) + "\n";
  }
  return Out;
}

bool IsXmlPath(const std::string& Path) {
  const std::string Name = UpperCase(Path);
  return Name.size() >= 4 && Name.compare(Name.size() - 4, 4, ".XML") == 0;
}

/// A document's opening, the same in both versions: its format, the program's version, the
/// command line and the test's name.
std::string DocumentHead(int FormatVersion, const std::string& Version,
                         const std::vector<std::string>& CommandLine, const std::string& TestName) {
  std::string J = "{\n";
  J += "  \"format\": \"zavo-result\",\n";
  J += "  \"format_version\": " + std::to_string(FormatVersion) + ",\n";
  J += "  \"version\": " + JsonString(Version) + ",\n";
  J += "  \"command_line\": [";
  for (std::size_t I = 0; I < CommandLine.size(); ++I)
    J += (I ? ", " : "") + JsonString(CommandLine[I]);
  J += "],\n";
  J += "  \"test_name\": " + JsonString(TestName) + ",\n";
  return J;
}

}  // namespace

std::string ResultJson(const TTestResult& R) {
  // A writer that was handed more faults than the file keeps still counts them all.
  const std::size_t Kept = std::min(R.Faults.size(), TTestResult::MaxFaults);
  const std::uint64_t Omitted = R.FaultsOmitted + (R.Faults.size() - Kept);

  std::string J = DocumentHead(1, R.Version, R.CommandLine, R.TestName);
  J += "  \"port\": " + JsonString(R.Port) + ",\n";
  J += "  \"device\": " + JsonString(R.Device) + ",\n";
  const auto& S = R.Settings;
  if (!R.HasSettings)
    J += "  \"settings\": null,\n";
  else
    J += "  \"settings\": {\"baud\": " + std::to_string(S.Baud) +
         ", \"parity\": " + JsonString(S.Parity) + ", \"data_bits\": " + std::to_string(S.DataBits) +
         ", \"stop_bits\": " + JsonString(S.StopBits) +
         ", \"cts_handshaking\": " + JsonBool(S.CtsHandshaking) +
         ", \"dsr_handshaking\": " + JsonBool(S.DsrHandshaking) +
         ", \"dsr_sensitivity\": " + JsonBool(S.DsrSensitivity) +
         ", \"dtr_circuit\": " + JsonString(S.DtrCircuit) +
         ", \"rts_circuit\": " + JsonString(S.RtsCircuit) + "},\n";
  J += "  \"start_time\": " + JsonString(R.StartTime) + ",\n";
  J += "  \"duration_seconds\": " + JsonNumber(R.DurationSeconds) + ",\n";
  J += "  \"verified\": " + std::string(JsonBool(R.Verified)) + ",\n";
  if (!R.HasCounts) {
    J += "  \"counts\": null,\n";
  } else {
    J += "  \"counts\": {\"sent\": " + JsonNumber(R.Sent) + ", \"read\": " + JsonNumber(R.Read) +
         ", \"wrong\": " + JsonNumber(R.Wrong) + ", \"lost\": " + JsonNumber(R.Lost);
    if (R.Added > 0) J += ", \"added\": " + JsonNumber(R.Added);
    // Only where they are so: every other result file stays as it was.
    if (R.Missing > 0) J += ", \"missing\": " + JsonNumber(R.Missing);
    if (R.NothingChecked) J += ", \"nothing_checked\": true";
    if (R.OwnStream) J += ", \"own_stream\": true";
    J += "},\n";
  }
  if (R.StreamChecked) {
    double Value = 0;
    const bool Measured = Ber(R, Value);
    J += "  \"stream_check\": {\"bit_errors\": " + JsonNumber(R.BitErrors) +
         ", \"bits_checked\": " + JsonNumber(R.BitsChecked) +
         ", \"ber\": " + (Measured ? JsonNumber(Value) : "null") +
         ", \"resyncs\": " + JsonNumber(R.Resyncs) + "},\n";
  }
  J += "  \"line_errors\": ";
  if (R.LineErrorsAvailable) {
    const auto& E = R.LineErrors;
    J += "{\"frame\": " + JsonNumber(E.Frame) + ", \"parity\": " + JsonNumber(E.Parity) +
         ", \"overrun\": " + JsonNumber(E.Overrun) +
         ", \"buffer_overrun\": " + JsonNumber(E.BufferOverrun) +
         ", \"break\": " + JsonNumber(E.Break) + "}";
  } else {
    J += "null";
  }
  J += ",\n";
  J += "  \"rate\": {\"nominal_bytes_per_second\": " + JsonNumber(R.NominalRate) +
       ", \"measured_bytes_per_second\": " +
       (R.RateMeasured && std::isfinite(R.MeasuredRate) ? JsonNumber(R.MeasuredRate) : "null");
  if (R.RateNotJudged)
    J += ", \"not_judged\": {\"bytes\": " + JsonNumber(R.RateSpan.Bytes) +
         ", \"seconds\": " + JsonNumber(R.RateSpan.Seconds) +
         ", \"least_bytes\": " + JsonNumber(RateMinBytes()) +
         ", \"least_seconds\": " + JsonNumber(RateMinSeconds(R.RateSpan)) + "}";
  J += "},\n";
  if (R.HasLatency) J += LatencyJson(R.Latency);
  if (R.HasEcho) J += EchoJson(R.Echo);
  if (R.HasBreaks)
    J += "  \"breaks\": {\"sent\": " + JsonNumber(R.BreaksSent) + ", \"received\": " +
         (R.LineErrorsAvailable ? JsonNumber(R.LineErrors.Break) : std::string("null")) + "},\n";
  if (R.HasOvershoot)
    J += "  \"xoff_overshoot\": {\"xoffs\": " + JsonNumber(R.Overshoot.Xoffs) +
         ", \"bytes\": " + JsonNumber(R.Overshoot.Bytes) + ", \"most\": " +
         JsonNumber(R.Overshoot.Most) + "},\n";
  J += "  \"faults\": [";
  for (std::size_t I = 0; I < Kept; ++I) {
    const TFault& F = R.Faults[I];
    J += I ? ",\n    " : "\n    ";
    if (F.Kind == TFault::fkLost)
      J += "{\"kind\": \"lost\", \"offset\": " + JsonNumber(F.Offset) + ", \"bytes\": \"" +
           Hex(F.Lost) + "\"}";
    else if (F.Kind == TFault::fkAdded)
      J += "{\"kind\": \"added\", \"offset\": " + JsonNumber(F.Offset) + ", \"bytes\": \"" +
           Hex(F.Added) + "\"}";
    else if (F.Kind == TFault::fkResync)
      J += "{\"kind\": \"resync\", \"offset\": " + JsonNumber(F.Offset) +
           (F.CharsLost ? ", \"lost\": " + JsonNumber(F.CharsLost)
            : F.CharsAdded ? ", \"added\": " + JsonNumber(F.CharsAdded)
                           : std::string()) + "}";
    else if (F.Kind == TFault::fkBitErrors)
      J += "{\"kind\": \"bit errors\", \"offset\": " + JsonNumber(F.Offset) +
           ", \"received\": \"" + Hex(F.Received) + "\", \"expected\": \"" + Hex(F.Expected) + "\"}";
    else
      J += "{\"kind\": \"wrong\", \"offset\": " + JsonNumber(F.Offset) + ", \"received\": \"" +
           Hex(F.Received) + "\", \"expected\": \"" + Hex(F.Expected) + "\"}";
  }
  J += Kept ? "\n  ],\n" : "],\n";
  J += "  \"faults_omitted\": " + JsonNumber(Omitted) + ",\n";
  J += "  \"end\": " + JsonString(R.End) + ",\n";
  J += "  \"message\": " + JsonString(OneLine(R.Message)) + ",\n";
  J += "  \"exit_code\": " + std::to_string(R.ExitCode) + "\n";
  J += "}\n";
  return J;
}

std::string ResultJUnit(const TTestResult& R) {
  const bool Failed = R.ExitCode != 0;
  const std::string Time = Seconds(R.DurationSeconds);
  // JUnit's schema wants the timestamp without a zone or fraction; ours is UTC.
  const std::string Timestamp = R.StartTime.substr(0, 19);

  std::string X = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  X += "<testsuites>\n";
  // A run that ended before its test began counted nothing: an error, not a failure.
  const bool Errored = Failed && !R.HasCounts;
  X += "  <testsuite name=\"zavo\" tests=\"1\" failures=\"" + std::string(Failed && !Errored ? "1" : "0") +
       "\" errors=\"" + (Errored ? "1" : "0") + "\" time=\"" + Time + "\" timestamp=\"" + XmlText(Timestamp) + "\">\n";
  X += "    <testcase classname=\"" + XmlText("zavo." + R.Port) + "\" name=\"" +
       XmlText(R.TestName.empty() ? R.Port : R.TestName) + "\" time=\"" + Time + "\">\n";
  if (Errored) X += Unsuccessful("error", R);
  else if (Failed) X += Unsuccessful("failure", R);
  X += "      <system-out>" + XmlText(SystemOut(R), false) + "</system-out>\n";
  X += "    </testcase>\n";
  X += "  </testsuite>\n";
  X += "</testsuites>\n";
  return X;
}

std::string ResultText(const std::string& Path, const TTestResult& Result) {
  return IsXmlPath(Path) ? ResultJUnit(Result) : ResultJson(Result);
}

namespace {

/// A string, or null for "": the run's fields that only a sweep or a pair fills in.
std::string JsonStringOrNull(const std::string& S) { return S.empty() ? "null" : JsonString(S); }

/// ResultJson's document with every line after its first indented by Indent, to stand as a
/// value inside another; the writer escapes every line feed within a string, so only the
/// layout changes.
std::string Nested(const TTestResult& R, const std::string& Indent) {
  std::string Document = ResultJson(R);
  if (!Document.empty() && Document.back() == '\n') Document.pop_back();
  std::string Out;
  for (const char C : Document) {
    Out += C;
    if (C == '\n') Out += Indent;
  }
  return Out;
}

/// A test case's name: the test's, or the port's when there is none, with the step and the
/// direction that tell the port's cases apart.
std::string CaseName(const std::string& TestName, const TPortResult& P) {
  std::string Name = TestName.empty() ? P.Port : TestName;
  if (!P.Step.empty()) Name += ", " + P.Step;
  if (!P.Direction.empty()) Name += ", " + P.Direction;
  return Name;
}

}  // namespace

std::string RunResultJson(const TRunResult& R) {
  std::string J = DocumentHead(2, R.Version, R.CommandLine, R.TestName);
  J += "  \"kind\": " + JsonString(R.Kind) + ",\n";
  J += "  \"sweep\": " + JsonStringOrNull(R.Sweep) + ",\n";
  J += "  \"start_time\": " + JsonString(R.StartTime) + ",\n";
  J += "  \"duration_seconds\": " + JsonNumber(R.DurationSeconds) + ",\n";
  J += "  \"ports\": [";
  for (std::size_t I = 0; I < R.Ports.size(); ++I) {
    const TPortResult& P = R.Ports[I];
    J += I ? ",\n    {\n" : "\n    {\n";
    J += "      \"port\": " + JsonString(P.Port) + ",\n";
    J += "      \"device\": " + JsonString(P.Device) + ",\n";
    J += "      \"step\": " + JsonStringOrNull(P.Step) + ",\n";
    J += "      \"outcome\": " + JsonStringOrNull(P.Outcome) + ",\n";
    J += "      \"direction\": " + JsonStringOrNull(P.Direction) + ",\n";
    J += "      \"result\": " + (P.HasResult ? Nested(P.Result, "      ") : "null") + ",\n";
    J += "      \"message\": " + JsonString(OneLine(P.Message)) + ",\n";
    J += "      \"exit_code\": " + std::to_string(P.ExitCode) + "\n";
    J += "    }";
  }
  J += R.Ports.empty() ? "],\n" : "\n  ],\n";
  J += "  \"end\": " + JsonString(R.End) + ",\n";
  J += "  \"message\": " + JsonString(OneLine(R.Message)) + ",\n";
  J += "  \"exit_code\": " + std::to_string(R.ExitCode) + "\n";
  J += "}\n";
  return J;
}

std::string RunResultJUnit(const TRunResult& R) {
  // A fault found (2) is a failure; anything else that stopped a port (1, a signal's code) is
  // an error: the port's test did not say whether the line is good.
  std::size_t Failures = 0, Errors = 0;
  for (const TPortResult& P : R.Ports) {
    if (P.ExitCode == 2) ++Failures;
    else if (P.ExitCode != 0) ++Errors;
  }
  const std::string Timestamp = R.StartTime.substr(0, 19);
  // A run that failed before any port had a row is one case in error: a suite of none would
  // read as a pass.
  if (R.Ports.empty() && R.ExitCode != 0) {
    const std::string Time = Seconds(R.DurationSeconds);
    std::string X = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    X += "<testsuites>\n";
    X += "  <testsuite name=\"zavo\" tests=\"1\" failures=\"0\" errors=\"1\" time=\"" + Time +
         "\" timestamp=\"" + XmlText(Timestamp) + "\">\n";
    X += "    <testcase classname=\"zavo\" name=\"" + XmlText(R.TestName.empty() ? "zavo" : R.TestName) +
         "\" time=\"" + Time + "\">\n";
    X += "      <error message=\"" + XmlText(R.Message) + "\" type=\"" + XmlText(R.End) + "\">" +
         XmlText(R.Message, false) + "</error>\n";
    X += "    </testcase>\n";
    X += "  </testsuite>\n";
    X += "</testsuites>\n";
    return X;
  }

  std::string X = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  X += "<testsuites>\n";
  X += "  <testsuite name=\"zavo\" tests=\"" + std::to_string(R.Ports.size()) +
       "\" failures=\"" + std::to_string(Failures) + "\" errors=\"" + std::to_string(Errors) +
       "\" time=\"" + Seconds(R.DurationSeconds) + "\" timestamp=\"" + XmlText(Timestamp) + "\">\n";
  for (const TPortResult& P : R.Ports) {
    const char* Element = P.ExitCode == 2 ? "failure" : "error";
    X += "    <testcase classname=\"" + XmlText("zavo." + P.Port) + "\" name=\"" +
         XmlText(CaseName(R.TestName, P)) + "\" time=\"" +
         Seconds(P.HasResult ? P.Result.DurationSeconds : 0) + "\">\n";
    std::string Out;
    if (!P.Step.empty())
      Out += "step " + P.Step + (P.Outcome.empty() ? "" : ": " + P.Outcome) + "\n";
    if (!P.Direction.empty()) Out += "direction " + P.Direction + "\n";
    if (P.HasResult) {
      if (P.ExitCode != 0) X += Unsuccessful(Element, P.Result);
      Out += SystemOut(P.Result);
    } else {
      if (P.ExitCode != 0) {
        const std::string Message = OneLine(P.Message);
        X += "      <" + std::string(Element) + " message=\"" + XmlText(Message) +
             "\" type=\"error\">" + XmlText(Message, false) + "</" + Element + ">\n";
      }
      Out += "port " + P.Port + " (" + P.Device + ")\n";
    }
    X += "      <system-out>" + XmlText(Out, false) + "</system-out>\n";
    X += "    </testcase>\n";
  }
  X += "  </testsuite>\n";
  X += "</testsuites>\n";
  return X;
}

std::string RunResultText(const std::string& Path, const TRunResult& Result) {
  return IsXmlPath(Path) ? RunResultJUnit(Result) : RunResultJson(Result);
}

namespace {

std::string ReportFailure(const std::string& Path, platform::DWORD Code) {
  return "Cannot write report " + platform::Printable(Path) + ": " +
         platform::SysErrorMessage(Code) + "\r\n";
}

/// The move would replace what stands at Path: only a regular file may be replaced. A
/// directory is left to the system's own refusal, as before.
std::string NotReplaceable(const std::string& Path) {
  const std::string What = platform::NotARegularFile(Path);
  if (What.empty() || What == "a directory") return "";
  return "Cannot write report " + Path + ": it is " + What + ", not a regular file\r\n";
}

}  // namespace

std::string ProbeResultFile(const std::string& Path) {
  if (std::string Refusal = NotReplaceable(Path); !Refusal.empty()) return Refusal;
  const platform::DWORD Code = platform::ProbeAtomicWrite(Path);
  return Code ? ReportFailure(Path, Code) : "";
}

std::string WriteResultFile(const std::string& Path, const std::string& Text) {
  if (std::string Refusal = NotReplaceable(Path); !Refusal.empty()) return Refusal;
  const platform::DWORD Code = platform::WriteFileAtomically(Path, Text);
  return Code ? ReportFailure(Path, Code) : "";
}
