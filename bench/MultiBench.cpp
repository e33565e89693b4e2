#include "bench/MultiBench.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

double Number(const std::string& Text, std::size_t At) {
  if (Text.compare(At, 4, "null") == 0) return std::nan("");
  char* End = nullptr;
  const double Value = std::strtod(Text.c_str() + At, &End);
  return End == Text.c_str() + At ? std::nan("") : Value;
}

}  // namespace

std::vector<double> ReportRates(const std::string& Json) {
  static const std::string Key = "\"measured_bytes_per_second\":";
  std::vector<double> Rates;
  for (std::size_t At = Json.find(Key); At != std::string::npos; At = Json.find(Key, At)) {
    At += Key.size();
    while (At < Json.size() && Json[At] == ' ') ++At;
    Rates.push_back(Number(Json, At));
  }
  return Rates;
}

std::vector<double> SummaryRates(const std::string& Err) {
  std::vector<double> Rates;
  const auto Summary = Err.find("SUMMARY=");
  if (Summary == std::string::npos) return Rates;
  std::istringstream Lines(Err.substr(Summary));
  std::string Line;
  std::getline(Lines, Line);  // SUMMARY= and the count of ports
  std::getline(Lines, Line);  // the heading
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    // Number, device, sent, read, wrong, lost, line errors, rate, verdict.
    std::vector<std::string> F;
    for (std::string W; F.size() < 8 && Fields >> W;) F.push_back(W);
    if (F.size() < 8 || F[0].find_first_not_of("0123456789") != std::string::npos) break;
    Rates.push_back(F[7] == "-" ? std::nan("") : Number(F[7], 0));
  }
  return Rates;
}

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In.is_open()) return "";
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TScratchDir::TScratchDir() {
  const char* Tmp = std::getenv("TMPDIR");
  std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/zavo-bench-XXXXXX";
  if (!mkdtemp(Pattern.data()))
    throw std::runtime_error("mkdtemp " + Pattern + ": " + std::strerror(errno));
  FPath = Pattern;
}

TScratchDir::~TScratchDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}
