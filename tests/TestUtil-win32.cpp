// The test helpers over the system's process calls: the program runs through CreateProcess
// with its standard streams on pipes. Terminals and signals have no counterpart here; the tests
// that need them are POSIX-only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TestUtil.h"

void FailWithSystemError(const std::string& What) {
  throw std::runtime_error(What + ": error " + std::to_string(GetLastError()));
}

namespace {

std::string ProgramDirectory() {
  char Path[MAX_PATH];
  const DWORD N = GetModuleFileNameA(nullptr, Path, MAX_PATH);
  std::string P(Path, N);
  return P.substr(0, P.find_last_of("\\/") + 1);
}

/// A bare name means the file beside the test program, where the build puts zavo.exe.
std::string Resolve(const std::string& Exe) {
  if (Exe.find_first_of("\\/:") != std::string::npos) return Exe;
  return ProgramDirectory() + Exe;
}

/// One argument as the C run-time's parser reads it back.
std::string Quote(const std::string& Arg) {
  if (!Arg.empty() && Arg.find_first_of(" \t\"") == std::string::npos) return Arg;
  std::string Q = "\"";
  std::size_t Slashes = 0;
  for (char C : Arg) {
    if (C == '\\') {
      ++Slashes;
      continue;
    }
    Q.append(C == '"' ? Slashes * 2 + 1 : Slashes, '\\');
    Slashes = 0;
    Q += C;
  }
  Q.append(Slashes * 2, '\\');
  return Q + "\"";
}

/// Closes a handle once, at the end of its scope at the latest.
struct THandle {
  HANDLE H = nullptr;
  ~THandle() { Close(); }
  void Close() {
    if (H) CloseHandle(H);
    H = nullptr;
  }
};

void MakePipe(THandle& Read, THandle& Write, bool ChildReads) {
  SECURITY_ATTRIBUTES Sa{sizeof Sa, nullptr, true};
  if (!CreatePipe(&Read.H, &Write.H, &Sa, 0)) FailWithSystemError("CreatePipe");
  // Only the child's end is inherited.
  SetHandleInformation(ChildReads ? Write.H : Read.H, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

TProgramResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options) {
  if (Options.StdinFd >= 0 || Options.StdoutFd >= 0 || !Options.SignalOn.empty())
    throw std::logic_error("terminals and signals are for the POSIX tests only");
  std::map<std::string, std::string> Vars;
  if (char* Block = GetEnvironmentStringsA()) {
    for (const char* E = Block; *E; E += std::strlen(E) + 1) {
      const std::string Entry = E;
      const auto Eq = Entry.find('=', 1);  // names such as "=C:" start with '='
      if (Eq != std::string::npos) Vars[Entry.substr(0, Eq)] = Entry.substr(Eq + 1);
    }
    FreeEnvironmentStringsA(Block);
  }
  for (int N = 1; N <= 20; ++N) Vars["ZAVO_COM" + std::to_string(N)] = "loop:dead";
  Vars["ZAVO_SYSCONFDIR"] = NoInstalledCatalogue;
  for (const auto& [Name, Value] : Options.Env) Vars[Name] = Value;
  std::string EnvBlock;
  for (const auto& [Name, Value] : Vars) EnvBlock += Name + "=" + Value + '\0';
  EnvBlock += '\0';

  const std::string Program = Resolve(Options.Exe);
  std::string CommandLine = Quote(Program);
  for (const std::string& A : Args) CommandLine += " " + Quote(A);

  THandle InRead, InWrite, OutRead, OutWrite, ErrRead, ErrWrite;
  MakePipe(InRead, InWrite, true);
  MakePipe(OutRead, OutWrite, false);
  MakePipe(ErrRead, ErrWrite, false);
  STARTUPINFOA Si{};
  Si.cb = sizeof Si;
  Si.dwFlags = STARTF_USESTDHANDLES;
  Si.hStdInput = InRead.H;
  Si.hStdOutput = OutWrite.H;
  Si.hStdError = ErrWrite.H;
  PROCESS_INFORMATION Pi{};
  if (!CreateProcessA(Program.c_str(), CommandLine.data(), nullptr, nullptr, true, 0,
                      EnvBlock.data(), nullptr, &Si, &Pi))
    FailWithSystemError("CreateProcess " + Program);
  THandle Process{Pi.hProcess}, Thread{Pi.hThread};
  InRead.Close();
  OutWrite.Close();
  ErrWrite.Close();

  TProgramResult R;
  std::mutex Lock;
  auto Drain = [&Lock](HANDLE From, std::string& Into) {
    char Buf[4096];
    DWORD N = 0;
    while (ReadFile(From, Buf, sizeof Buf, &N, nullptr) && N > 0) {
      std::lock_guard<std::mutex> Guard(Lock);
      Into.append(Buf, N);
    }
  };
  std::thread OutReader(Drain, OutRead.H, std::ref(R.Out));
  std::thread ErrReader(Drain, ErrRead.H, std::ref(R.Err));
  // The program may end before it has read all its input: that must not end the test.
  std::thread Feeder([&] {
    DWORD N = 0;
    if (!Options.Input.empty())
      WriteFile(InWrite.H, Options.Input.data(), static_cast<DWORD>(Options.Input.size()), &N,
                nullptr);
    InWrite.Close();
  });

  bool ActionDone = Options.WhenErrHolds.Text.empty();
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Options.TimeoutMs);
  for (;;) {
    if (WaitForSingleObject(Process.H, 10) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= Deadline) {
      R.TimedOut = true;
      TerminateProcess(Process.H, 137);
      WaitForSingleObject(Process.H, INFINITE);
      break;
    }
    if (!ActionDone) {
      bool Holds;
      {
        std::lock_guard<std::mutex> Guard(Lock);
        Holds = R.Err.find(Options.WhenErrHolds.Text) != std::string::npos;
      }
      if (Holds) {
        ActionDone = true;
        Options.WhenErrHolds.Action();
      }
    }
  }
  Feeder.join();
  OutReader.join();
  ErrReader.join();
  DWORD Code = 0;
  GetExitCodeProcess(Process.H, &Code);
  R.Status = static_cast<int>(Code);
  return R;
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TTempDir::TTempDir() {
  static std::atomic<unsigned> Count{0};
  char Base[MAX_PATH];
  const DWORD N = GetTempPathA(MAX_PATH, Base);
  if (N == 0) FailWithSystemError("GetTempPath");
  for (;;) {
    FPath = std::string(Base, N) + "zavo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(Count++);
    if (CreateDirectoryA(FPath.c_str(), nullptr)) return;
    if (GetLastError() != ERROR_ALREADY_EXISTS) FailWithSystemError("CreateDirectory " + FPath);
  }
}

std::string CopyProgram(const TTempDir& Dir, const std::string* Catalogue,
                        const std::string& CatalogueName) {
  const std::string Copy = Dir.Path() + "\\zavo.exe";
  if (!CopyFileA(Resolve(ZAVO_EXE).c_str(), Copy.c_str(), false)) FailWithSystemError("CopyFile");
  if (Catalogue) Dir.WriteFile(CatalogueName, *Catalogue);
  return Copy;
}

// The program's standard streams are the system's handles: the capture swaps the handle, and
// keeps what is written in a temporary file that goes when it is closed.
TFdCapture::TFdCapture(int Fd) : FFd(Fd) {
  const DWORD Which = Fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  char Dir[MAX_PATH], Name[MAX_PATH];
  GetTempPathA(MAX_PATH, Dir);
  GetTempFileNameA(Dir, "zcp", 0, Name);
  const HANDLE File = CreateFileA(Name, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr);
  if (File == INVALID_HANDLE_VALUE) FailWithSystemError("capture file");
  FSaved = static_cast<int>(reinterpret_cast<intptr_t>(GetStdHandle(Which)));
  FFile = static_cast<int>(reinterpret_cast<intptr_t>(File));
  SetStdHandle(Which, File);
}

TFdCapture::~TFdCapture() {
  SetStdHandle(FFd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
               reinterpret_cast<HANDLE>(static_cast<intptr_t>(FSaved)));
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(FFile)));
}

std::string TFdCapture::Text() const {
  const HANDLE File = reinterpret_cast<HANDLE>(static_cast<intptr_t>(FFile));
  std::string Result;
  char Buf[4096];
  for (;;) {
    OVERLAPPED At{};
    At.Offset = static_cast<DWORD>(Result.size());
    DWORD N = 0;
    if (!ReadFile(File, Buf, sizeof Buf, &N, &At) || N == 0) break;
    Result.append(Buf, N);
  }
  return Result;
}

void SetEnvironmentValue(const std::string& Name, const std::optional<std::string>& Value) {
  _putenv_s(Name.c_str(), Value ? Value->c_str() : "");
}

// The schema checker is python3-jsonschema, which the Windows build's suite under Wine cannot
// run: the Linux suite validates the same documents.
std::string SchemaProblems(const std::string&) { return ""; }
