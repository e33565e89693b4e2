// The shared text rules, the same on every system.
#include "platform/Text.h"

namespace platform {

namespace {

char UpperChar(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

}  // namespace

std::string UpperCase(const std::string& S) {
  std::string R = S;
  for (char& C : R) C = UpperChar(C);
  return R;
}

bool IsBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }

std::string Trim(const std::string& S, bool (*IsBlankChar)(char)) {
  std::size_t B = 0, E = S.size();
  while (B < E && IsBlankChar(S[B])) ++B;
  while (E > B && IsBlankChar(S[E - 1])) --E;
  return S.substr(B, E - B);
}

std::size_t ComNameLength(const std::string& S) {
  if (S.size() < 3) return 0;
  for (std::size_t I = 0; I < 3; ++I)
    if (UpperChar(S[I]) != "COM"[I]) return 0;
  std::size_t End = 3;
  while (End < S.size() && S[End] >= '0' && S[End] <= '9') ++End;
  return End;
}

}  // namespace platform
