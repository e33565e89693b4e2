// Writing the result file on Windows: a temporary file beside it, flushed, then moved over it
// in one step (MoveFileEx replaces an existing file, which rename does not do there).
#include "platform/Windows-win32.h"

#include <algorithm>
#include <string>

#include "ComTest/TestResult.h"
#include "platform/Platform.h"

namespace {

std::string Failure(const std::string& Path, DWORD Code) {
  return "Cannot write report " + Path + ": " + platform::SysErrorMessage(Code) + "\r\n";
}

bool WriteAll(::HANDLE File, const std::string& Text) {
  for (std::size_t Done = 0; Done < Text.size();) {
    const DWORD Chunk = static_cast<DWORD>(std::min<std::size_t>(Text.size() - Done, 1u << 30));
    DWORD Written = 0;
    if (!::WriteFile(File, Text.data() + Done, Chunk, &Written, nullptr) || Written == 0) return false;
    Done += Written;
  }
  return true;
}

}  // namespace

std::string WriteResultFile(const std::string& Path, const std::string& Text) {
  // CREATE_NEW: never write into a file that someone else made; a stale one left by an earlier
  // process of the same id is stepped around.
  const std::string Base = Path + ".tmp" + std::to_string(::GetCurrentProcessId());
  std::string Temp;
  const ::HANDLE None = reinterpret_cast<::HANDLE>(-1);  // INVALID_HANDLE_VALUE
  ::HANDLE File = None;
  for (int Attempt = 0; File == None; ++Attempt) {
    Temp = Attempt ? Base + "-" + std::to_string(Attempt) : Base;
    File = ::CreateFileA(Temp.c_str(), platform::GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == None) {
      const DWORD Code = ::GetLastError();
      if (Code != ERROR_FILE_EXISTS || Attempt == 99) return Failure(Path, Code);
    }
  }
  DWORD Code = 0;
  if (!WriteAll(File, Text) || !::FlushFileBuffers(File)) Code = ::GetLastError();
  if (!::CloseHandle(File) && Code == 0) Code = ::GetLastError();
  if (Code == 0 &&
      !::MoveFileExA(Temp.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    Code = ::GetLastError();
  if (Code != 0) {
    ::DeleteFileA(Temp.c_str());
    return Failure(Path, Code);
  }
  return "";
}
