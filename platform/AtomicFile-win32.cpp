// The atomic write on Windows: a temporary file beside the target, flushed, then moved over it
// in one step (MoveFileEx replaces an existing file, which rename does not do there).
#include "platform/Windows-win32.h"

#include <algorithm>
#include <string>

#include "platform/AtomicFile.h"

namespace platform {

namespace {

bool WriteAll(::HANDLE File, const std::string& Text) {
  for (std::size_t Done = 0; Done < Text.size();) {
    const DWORD Chunk = static_cast<DWORD>(std::min<std::size_t>(Text.size() - Done, 1u << 30));
    ::DWORD Written = 0;
    if (!::WriteFile(File, Text.data() + Done, Chunk, &Written, nullptr) || Written == 0) return false;
    Done += Written;
  }
  return true;
}

const ::HANDLE None = reinterpret_cast<::HANDLE>(-1);  // INVALID_HANDLE_VALUE

/// The temporary file beside Path, made new, or None with the error in Code.
::HANDLE CreateTemporary(const std::string& Path, std::string& Temp, DWORD& Code) {
  // CREATE_NEW: never write into a file that someone else made; a stale one left by an earlier
  // process of the same id is stepped around.
  const std::string Base = Path + ".tmp" + std::to_string(::GetCurrentProcessId());
  for (int Attempt = 0;; ++Attempt) {
    Temp = Attempt ? Base + "-" + std::to_string(Attempt) : Base;
    const ::HANDLE File = ::CreateFileA(Temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File != None) return File;
    Code = ::GetLastError();
    if (Code != ERROR_FILE_EXISTS || Attempt == 99) return None;
  }
}

}  // namespace

std::string NotARegularFile(const std::string& Path) {
  const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES) {
    if (Attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    if (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link";
  }
  // A device name (NUL, CON, COM1) has no attributes of a file but opens as a device.
  const ::HANDLE File = ::CreateFileA(Path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (File == None) return "";
  const DWORD Type = ::GetFileType(File);
  ::CloseHandle(File);
  if (Type == FILE_TYPE_CHAR) return "a character device";
  if (Type == FILE_TYPE_PIPE) return "a pipe";
  return "";
}

DWORD ProbeAtomicWrite(const std::string& Path) {
  // The temporary file beside a directory can be made; only the move would fail, as this.
  const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY))
    return ERROR_ACCESS_DENIED;
  std::string Temp;
  DWORD Code = 0;
  const ::HANDLE File = CreateTemporary(Path, Temp, Code);
  if (File == None) return Code;
  ::CloseHandle(File);
  ::DeleteFileA(Temp.c_str());
  return 0;
}

DWORD WriteFileAtomically(const std::string& Path, const std::string& Text) {
  std::string Temp;
  DWORD Code = 0;
  const ::HANDLE File = CreateTemporary(Path, Temp, Code);
  if (File == None) return Code;
  if (!WriteAll(File, Text) || !::FlushFileBuffers(File)) Code = ::GetLastError();
  if (!::CloseHandle(File) && Code == 0) Code = ::GetLastError();
  if (Code == 0 &&
      !::MoveFileExA(Temp.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    Code = ::GetLastError();
  if (Code != 0) {
    ::DeleteFileA(Temp.c_str());
    return Code;
  }
  return 0;
}

}  // namespace platform
