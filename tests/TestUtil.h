// Helpers for tests that run the program or look at what it writes.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZAVO_EXE
#define ZAVO_EXE "zavo"
#endif

struct TProgramResult {
  int Status = -1;  // the exit code, or 128 + the signal that ended the program
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};

/// How to run the program: its environment, standard streams, and what to do meanwhile.
struct TRunOptions {
  std::map<std::string, std::string> Env;  // added to (and overriding) the test's own
  std::string Input;                       // fed through a pipe, then its end
  int StdinFd = -1;                        // or: this descriptor as standard input
  int StdoutFd = -1;                       // or: this descriptor as standard output
  std::string Exe = ZAVO_EXE;
  int TimeoutMs = 60000;
  /// Once standard error holds Text, Action runs (once) on the test's thread.
  struct {
    std::string Text;
    std::function<void()> Action;
  } WhenErrHolds;
  /// Once standard error holds SignalOn, and SignalDelayMs more have passed, Signal is sent.
  std::string SignalOn;
  int SignalDelayMs = 0;
  int Signal = 2;  // SIGINT
  /// Runs on the test's thread with the program's process id, about every EveryMs while the
  /// program runs (to sample it, or to signal it at a moment of the test's choosing).
  struct {
    int EveryMs = 100;
    std::function<void(int Pid)> Action;
  } WhileRunning;
};

TProgramResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options);

/// A folder that holds no zavo/zavo.INI on any machine: where the program's runs look for the
/// installed catalogue.
inline constexpr const char* NoInstalledCatalogue = "/nonexistent";

/// Runs Exe with Args, feeding it Input on standard input (then its end), and captures standard
/// output and standard error apart. ZAVO_COM1 to ZAVO_COM20 are set to a dead simulated plug
/// unless Env names them, so that no run can reach a real port, and ZAVO_SYSCONFDIR to
/// NoInstalledCatalogue, so that no run reads a catalogue installed on the machine (Env may set
/// it empty for the real search); Env is added to (and overrides) the test's own environment.
/// After TimeoutMs the program is killed and TimedOut set.
TProgramResult RunProgram(const std::vector<std::string>& Args,
                      const std::map<std::string, std::string>& Env = {},
                      const std::string& Input = "", const std::string& Exe = ZAVO_EXE,
                      int TimeoutMs = 60000);

/// The line that follows a run's invalid commands, once.
inline const std::string SeeHelp = "See zavo --help for the arguments.\r\n";

inline bool EndsWith(const std::string& S, const std::string& End) {
  return S.size() >= End.size() && S.compare(S.size() - End.size(), End.size(), End) == 0;
}

/// How often Part stands in S, overlaps counted.
inline std::size_t Occurrences(const std::string& S, const std::string& Part) {
  std::size_t N = 0;
  for (auto At = S.find(Part); At != std::string::npos; At = S.find(Part, At + 1)) ++N;
  return N;
}

/// The whole file at Path, or "" when there is none.
inline std::string ReadFileText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

/// Throws What with the system's last error: how a helper says the system failed it.
[[noreturn]] void FailWithSystemError(const std::string& What);

/// Whether the tests run under Wine, whose system calls differ from Windows' in places.
bool UnderWine();

/// A fresh directory, removed with everything in it at the end.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  /// Writes Text to the file Name in the directory; returns its path.
  std::string WriteFile(const std::string& Name, const std::string& Text) const;

private:
  std::string FPath;
};

/// Copies the program into Dir as "zavo" and returns the copy's path; with Catalogue given, it
/// also writes the catalogue beside it under the name CatalogueName.
std::string CopyProgram(const TTempDir& Dir, const std::string* Catalogue = nullptr,
                        const std::string& CatalogueName = "zavo.INI");

/// Captures what the process writes to the descriptor Fd (2: standard error) while it lives.
class TFdCapture {
public:
  explicit TFdCapture(int Fd = 2);
  ~TFdCapture();
  TFdCapture(const TFdCapture&) = delete;
  TFdCapture& operator=(const TFdCapture&) = delete;
  /// Everything written so far.
  std::string Text() const;

private:
  int FFd;
  int FSaved;
  int FFile;
};

/// What is wrong with JsonText as a result file: not UTF-8, not JSON (NaN, duplicate keys
/// included), or not what schema/zavo-result.schema.json allows; empty when valid. Debian's
/// python3-jsonschema does the checking: on Windows it finds nothing.
std::string SchemaProblems(const std::string& JsonText);

/// What is wrong with XmlText as a JUnit result: not well-formed XML, or not one test suite of
/// Cases test cases with the attributes CI servers read and the counts of failures and errors
/// they hold; empty when valid. POSIX only.
std::string JUnitProblems(const std::string& XmlText, std::size_t Cases = 1);

/// Sets (Value) or removes (nullopt) the environment variable Name. On Windows an empty value
/// removes it, as the C run-time does.
void SetEnvironmentValue(const std::string& Name, const std::optional<std::string>& Value);
