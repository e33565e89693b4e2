/*
 * Parses the comma-separated options after "loop:" into a TLoopbackOptions, starting from its
 * defaults. ParseLoopbackOptions splits the text at commas and hands each piece to ParseOption,
 * which matches the lowercased name: bare names set flags, lose= and add= build a position and
 * length, flip=, frame= and parity= append positions, and the rest go through ParseNumber,
 * ParseDword or ParseProbability. The first piece that fails stops the parse and is reported in
 * Bad.
 */
#include "platform/devices/LoopbackOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace platform {

namespace {
// The longest stretch add= accepts; lose= has no such bound.
constexpr std::uint64_t MaxAddedStretch = 65536;

bool ParseNumber(std::string_view Text, std::uint64_t& Value) {
  // Digits only: from_chars would stop quietly at junk ("1x"), so the whole text is checked.
  if (Text.empty() || !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  // Digits alone can still overflow: "18446744073709551616" gives result_out_of_range and is
  // refused.
  auto [End, Err] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Err == std::errc() && End == Text.data() + Text.size();
}

// Max defaults to the full DWORD range; delay=10000001 exceeds MaxDelayUs and fails, leaving Value
// unchanged.
bool ParseDword(std::string_view Text, DWORD& Value, bool AllowZero, std::uint64_t Max = 0xFFFFFFFFu) {
  std::uint64_t Wide;
  if (!ParseNumber(Text, Wide) || Wide > Max || (!AllowZero && Wide == 0)) return false;
  Value = static_cast<DWORD>(Wide);
  return true;
}

// A plain decimal fraction ("0", "1", "0.25", ".5"): no sign, exponent, inf or nan, which
// from_chars would otherwise accept.
bool ParseProbability(std::string_view Text, double& Value) {
  // ".5" splits into Whole "" and Fraction "5", "1." into "1" and ""; a second dot ("0.2.5") lands
  // in Fraction and fails the digit check.
  const auto Dot = Text.find('.');
  const std::string_view Whole = Text.substr(0, Dot);
  const std::string_view Fraction = Dot == std::string_view::npos ? "" : Text.substr(Dot + 1);
  auto Digits = [](std::string_view S) {
    return std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
  };
  // A lone "." or an empty value is refused here.
  if (Whole.empty() && Fraction.empty()) return false;
  if (!Digits(Whole) || !Digits(Fraction)) return false;
  auto [End, Err] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // The digit checks still pass "1.5" or "2", so the range is checked after conversion.
  return Err == std::errc() && End == Text.data() + Text.size() && Value >= 0 && Value <= 1;
}

std::string Lower(std::string_view Text) {
  std::string Result(Text);
  for (char& C : Result) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Result;
}

bool ParseOption(std::string_view Option, TLoopbackOptions& Options) {
  const auto Eq = Option.find('=');
  // Without '=', substr(0, npos) takes the whole option as the name; only the name is lowercased.
  const std::string Name = Lower(Option.substr(0, Eq));
  if (Eq == std::string_view::npos) {
    // A name given with '=' ("dead=1") skips this block and fails at the final return false.
    if (Name == "nodelay")
      Options.NoDelay = true;
    else if (Name == "dead")
      Options.Dead = true;
    else if (Name == "overrun")
      Options.Overrun = true;
    else if (Name == "nobreak")
      Options.NoBreak = true;
    else if (Name == "nocts")
      Options.NoCts = true;
    else if (Name == "nodsr")
      Options.NoDsr = true;
    else if (Name == "nodcd")
      Options.NoDcd = true;
    else if (Name == "ri")
      Options.Ri = true;
    else if (Name == "xonxoff")
      Options.XonXoff = true;
    else if (Name == "noxoff")
      Options.XonXoff = Options.NoXoff = true;
    else
      return false;
    return true;
  }
  const std::string_view Value = Option.substr(Eq + 1);
  if (Name == "lose" || Name == "add") {
    // Len defaults to 1: "lose=10" loses byte 10, "lose=500+3" bytes 500 to 502; a trailing "+"
    // leaves an empty length and fails.
    TLoopbackOptions::TLoss Loss{0, 1};
    const auto Plus = Value.find('+');
    if (!ParseNumber(Value.substr(0, Plus), Loss.Pos)) return false;
    if (Plus != std::string_view::npos && (!ParseNumber(Value.substr(Plus + 1), Loss.Len) || Loss.Len == 0))
      return false;
    // The plug makes up what it adds, byte by byte: a stretch as a banner or a repeat is, no
    // gigabytes.
    if (Name == "add" && Loss.Len > MaxAddedStretch) return false;
    (Name == "lose" ? Options.Losses : Options.Additions).push_back(Loss);
    return true;
  }
  std::vector<std::uint64_t>* Positions = Name == "flip"     ? &Options.Flips
                                          : Name == "frame"  ? &Options.FrameErrors
                                          : Name == "parity" ? &Options.ParityErrors
                                                             : nullptr;
  if (Positions) {
    std::uint64_t Pos;
    if (!ParseNumber(Value, Pos)) return false;
    Positions->push_back(Pos);
    return true;
  }
  if (Name == "drop") return ParseProbability(Value, Options.DropRate);
  if (Name == "corrupt") return ParseProbability(Value, Options.CorruptRate);
  if (Name == "seed") {
    Options.HasSeed = true;
    return ParseNumber(Value, Options.Seed);
  }
  // ctsclock, queue and rate refuse zero; delay and jitter accept it but are capped at MaxDelayUs.
  if (Name == "ctsclock") return ParseDword(Value, Options.CtsClockMs, false);
  if (Name == "queue") return ParseDword(Value, Options.QueueSize, false);
  if (Name == "rate") return ParseDword(Value, Options.LineRate, false);
  if (Name == "delay") return ParseDword(Value, Options.DelayUs, true, MaxDelayUs);
  if (Name == "jitter") return ParseDword(Value, Options.JitterUs, true, MaxDelayUs);
  return false;
}

}  // namespace

bool ParseLoopbackOptions(const std::string& Text, TLoopbackOptions& Options, std::string& Bad) {
  // Reset first so nothing from an earlier call carries over; on failure the options before the
  // bad one stay set.
  Options = TLoopbackOptions();
  Bad.clear();
  if (Text.empty()) return true;
  std::string_view Rest = Text;
  for (;;) {
    const auto Comma = Rest.find(',');
    const std::string_view Option = Rest.substr(0, Comma);
    // Empty for a leading, trailing or doubled comma, as in "nodelay," whose second pass sees an
    // empty Rest.
    if (Option.empty()) {
      Bad = Text;  // an empty option has no text of its own to show
      return false;
    }
    if (!ParseOption(Option, Options)) {
      Bad = Option;
      return false;
    }
    if (Comma == std::string_view::npos) return true;
    // Skips the comma so the next pass starts at the following option.
    Rest.remove_prefix(Comma + 1);
  }
}

}  // namespace platform
