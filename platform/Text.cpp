// The shared text rules, the same on every system.
#include "platform/Text.h"

#include <cstdio>

namespace platform {

namespace {

// Only a to z are shifted; every other byte, UTF-8 bytes included, passes unchanged.
char UpperChar(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

void AppendEscaped(std::string& Out, unsigned char C) {
  switch (C) {
    case '\n': Out += "\\n"; break;
    case '\r': Out += "\\r"; break;
    case '\t': Out += "\\t"; break;
    default: {
      char Text[8];
      // For example, 0x1B gives \x1B: four characters and the terminator fit in the 8-byte buffer.
      std::snprintf(Text, sizeof Text, "\\x%02X", C);
      Out += Text;
    }
  }
}

}  // namespace

std::string Printable(const std::string& S) {
  std::string Out;
  Out.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    // U+0080 to U+009F: a terminal reading UTF-8 takes U+009B as the start of a sequence.
    const unsigned char Next = I + 1 < S.size() ? static_cast<unsigned char>(S[I + 1]) : 0;
    if (C == 0xC2 && Next >= 0x80 && Next <= 0x9F) {
      AppendEscaped(Out, C);
      AppendEscaped(Out, Next);
      ++I;
    } else if (C < ' ' || C == 0x7F) {
      AppendEscaped(Out, C);
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

std::string UpperCase(const std::string& S) {
  std::string R = S;
  for (char& C : R) C = UpperChar(C);
  return R;
}

bool IsBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }

std::string Trim(const std::string& S, bool (*IsBlankChar)(char)) {
  // On an all-blank S, B reaches E, the second loop does nothing, and the result is empty.
  std::size_t B = 0, E = S.size();
  while (B < E && IsBlankChar(S[B])) ++B;
  while (E > B && IsBlankChar(S[E - 1])) --E;
  return S.substr(B, E - B);
}

std::size_t ComNameLength(const std::string& S) {
  if (S.size() < 3) return 0;
  for (std::size_t I = 0; I < 3; ++I)
    if (UpperChar(S[I]) != "COM"[I]) return 0;
  // For example, "com12:x" gives 5 and "COM" alone gives 3.
  std::size_t End = 3;
  while (End < S.size() && S[End] >= '0' && S[End] <= '9') ++End;
  return End;
}

}  // namespace platform
