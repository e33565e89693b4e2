/*
 * String and message routines: number parsing, file extension change, byte counts, printf-style
 * formatting, delimited list joining and splitting, and exception messages. JoinDelimited and
 * SplitDelimited share one blank rule, characters of code 1 to 32, and both treat a NUL as the end
 * of the text. ExceptionMessage sends system failures through the platform's OS-error exception to
 * get their message.
 */
#include "ComTest/SysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <system_error>

#include "platform/Platform.h"

std::int32_t StrToIntDef(const std::string& S, std::int32_t Default) {
  std::size_t I = 0;
  while (I < S.size() && S[I] == ' ') ++I;
  bool Hex = false;
  bool Negative = false;
  // A hex prefix stands in place of a sign, so "-$10" fails at the '$' as a non-digit and gives
  // Default.
  if (I < S.size() && (S[I] == '$' || S[I] == 'x' || S[I] == 'X')) {
    Hex = true;
    ++I;
  } else if (I + 1 < S.size() && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
    Hex = true;
    I += 2;
  } else if (I < S.size() && (S[I] == '+' || S[I] == '-')) {
    Negative = S[I] == '-';
    ++I;
  }
  // Empty text, only blanks, or only a prefix or sign has no digits, so Default.
  if (I == S.size()) return Default;
  std::uint64_t Value = 0;
  for (; I < S.size(); ++I) {
    const char C = S[I];
    unsigned Digit;
    if (C >= '0' && C <= '9')
      Digit = static_cast<unsigned>(C - '0');
    else if (Hex && C >= 'a' && C <= 'f')
      Digit = static_cast<unsigned>(C - 'a' + 10);
    else if (Hex && C >= 'A' && C <= 'F')
      Digit = static_cast<unsigned>(C - 'A' + 10);
    else
      return Default;
    Value = Value * (Hex ? 16 : 10) + Digit;
    if (Value > 0xFFFFFFFFull) return Default;  // checked per digit, so it cannot wrap
  }
  // Hex keeps all 32 bits: "$FFFFFFFF" gives -1.
  if (Hex) return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value));
  if (Negative) {
    // The negative side reaches one further: "-2147483648" is accepted, while "2147483648" gives
    // Default.
    if (Value > 0x80000000ull) return Default;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(Value));
  }
  if (Value > 0x7FFFFFFFull) return Default;
  return static_cast<std::int32_t>(Value);
}

bool TryStrToInt(const std::string& S, std::int32_t& Value) {
  // Every number is one of the two defaults at most, so one of them tells a failure apart.
  const std::int32_t A = StrToIntDef(S, 0);
  // A valid "0" gives 0 under both defaults, while a failure gives 0 and then 1.
  if (A == 0 && StrToIntDef(S, 1) == 1) return false;
  Value = A;
  return true;
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Ext) {
  // Searching for '/' as well keeps a dot in a directory name from counting: "a.b/c" with ".log"
  // gives "a.b/c.log", and "a/c.txt" gives "a/c.log".
  const std::size_t Dot = FileName.find_last_of("./");
  if (Dot == std::string::npos || FileName[Dot] != '.') return FileName + Ext;
  return FileName.substr(0, Dot) + Ext;
}

std::string ByteCount(std::uint64_t N) {
  return std::to_string(N) + (N == 1 ? " byte" : " bytes");
}

std::string Format(const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  va_list Again;
  va_copy(Again, Args);
  // The measuring pass consumes Args, so the copy feeds the second pass; the extra byte holds
  // vsnprintf's terminator, trimmed after. A zero or negative N gives an empty string.
  const int N = std::vsnprintf(nullptr, 0, Fmt, Args);
  va_end(Args);
  std::string R;
  if (N > 0) {
    R.resize(static_cast<std::size_t>(N) + 1);
    std::vsnprintf(R.data(), R.size(), Fmt, Again);
    R.resize(static_cast<std::size_t>(N));
  }
  va_end(Again);
  return R;
}

namespace {

bool IsSeparatorBlank(char C) { return C >= 1 && C <= ' '; }

}  // namespace

std::string JoinDelimited(const std::vector<std::string>& Items, char Delimiter, char QuoteChar) {
  // Otherwise the list would join to empty text, which SplitDelimited reads back as no items at
  // all.
  if (Items.size() == 1 && Items[0].empty()) return std::string(2, QuoteChar);
  std::string Result;
  for (std::size_t N = 0; N < Items.size(); ++N) {
    const std::string& S = Items[N];
    bool Quote = false;
    for (char C : S) {
      if (C == '\0') break;  // the list's text ends there
      // With delimiter ',' and quote '"', a b is written as "a b", and one blank is enough to
      // quote the whole item.
      if (IsSeparatorBlank(C) || C == QuoteChar || C == Delimiter) {
        Quote = true;
        break;
      }
    }
    if (N > 0) Result += Delimiter;
    if (!Quote) {
      Result += S;
      continue;
    }
    Result += QuoteChar;
    for (char C : S) {
      if (C == QuoteChar) Result += QuoteChar;
      Result += C;
    }
    Result += QuoteChar;
  }
  return Result;
}

namespace {

/// The quoted item that starts at Text[I] (a QuoteChar); I ends past its closing quote, or at
/// the end of the text when there is none, in which case the last character is lost, as with
/// the run-time routine these rules come from.
std::string ExtractQuoted(const std::string& Text, std::size_t& I, char QuoteChar) {
  // Start is just past the opening quote.
  const std::size_t Start = ++I;
  std::string Item;
  for (;;) {
    const std::size_t Q = Text.find(QuoteChar, I);
    if (Q == std::string::npos) {
      Item += Text.substr(I);
      I = Text.size();
      if (!Item.empty()) Item.pop_back();
      // With no closing quote the last character is dropped, and an opening quote with at most one
      // character after it gives an empty item.
      return I - Start <= 1 ? std::string() : Item;
    }
    Item += Text.substr(I, Q - I);
    // Two quotes in a row stand for one quote, and the item goes on.
    if (Q + 1 < Text.size() && Text[Q + 1] == QuoteChar) {
      Item += QuoteChar;
      I = Q + 2;
      continue;
    }
    I = Q + 1;
    return Item;
  }
}

}  // namespace

std::vector<std::string> SplitDelimited(const std::string& Text0, char Delimiter, char QuoteChar) {
  const std::string Text = Text0.substr(0, Text0.find('\0'));
  std::vector<std::string> Items;
  std::size_t I = 0;
  while (I < Text.size() && IsSeparatorBlank(Text[I])) ++I;
  while (I < Text.size()) {
    if (Text[I] == QuoteChar) {
      Items.push_back(ExtractQuoted(Text, I, QuoteChar));
    } else {
      const std::size_t Start = I;
      // The cast keeps bytes of 128 and above inside the item instead of letting them read as
      // negative, that is as blanks.
      while (I < Text.size() && static_cast<unsigned char>(Text[I]) > ' ' && Text[I] != Delimiter)
        ++I;
      Items.push_back(Text.substr(Start, I - Start));
    }
    while (I < Text.size() && IsSeparatorBlank(Text[I])) ++I;
    if (I < Text.size() && Text[I] == Delimiter) {
      // Only a delimiter that is the text's very last character adds the empty item: "a," gives
      // "a" and "", but "a, " gives only "a". An empty item between delimiters, as in "a,,b",
      // comes from the branch above stopping at once.
      if (I + 1 == Text.size()) Items.emplace_back();
      do
        ++I;
      while (I < Text.size() && IsSeparatorBlank(Text[I]));
    }
  }
  return Items;
}

std::string ExceptionMessage(const std::exception& E) {
  // The program's own exception already carries its finished message.
  if (const auto* Own = dynamic_cast<const platform::Exception*>(&E)) return Own->Message;
  platform::DWORD Code = 0;
  if (dynamic_cast<const std::bad_alloc*>(&E))
    Code = platform::ErrorNotEnoughMemory;
  else if (const auto* System = dynamic_cast<const std::system_error*>(&E))
    Code = static_cast<platform::DWORD>(System->code().value());
  if (Code == 0) return std::string(E.what()) + "\r\n";
  // Raising the code as the last OS error lets the platform build its message, caught at once and
  // returned.
  platform::SetLastError(Code);
  try {
    platform::RaiseLastOSError();
  } catch (const platform::Exception& OS) {
    return OS.Message;
  }
}
