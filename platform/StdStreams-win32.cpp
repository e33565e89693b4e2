// The standard streams over the system's own calls, and the calls that read, write and close
// every handle of this layer. Standard streams are system handles; ports and the layer's other
// objects are handles of the table (Handles.h), which ReadFile, WriteFile and CloseHandle hand
// on to their objects.
#include "platform/Windows-win32.h"

#include "platform/Handles.h"

namespace platform {

namespace {

bool IsTableHandle(HANDLE Handle) { return Handle >= FirstTableHandle; }

bool IsStdHandle(HANDLE Handle) {
  for (::DWORD Which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    if (Handle == OurHandle(::GetStdHandle(Which))) return true;
  return false;
}

// Operations finish before they return; the record keeps the outcome for GetOverlappedResult.
void RecordOutcome(OVERLAPPED* Ovl, bool Ok, DWORD Done) {
  if (!Ovl) return;
  Ovl->Internal = Ok ? 0 : GetLastError();
  Ovl->InternalHigh = Done;
}

}  // namespace

HANDLE GetStdHandle(DWORD Which) {
  const ::HANDLE H = ::GetStdHandle(Which);
  if (H == reinterpret_cast<::HANDLE>(-1)) FailWithSystemError();
  return OurHandle(H);
}

BOOL WriteFile(HANDLE File, const void* Buffer, DWORD Count, DWORD* Written, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (IsTableHandle(File)) {
    if (auto Object = LookupHandle(File)) Ok = Object->Write(Buffer, Count, Done);
  } else {
    const char* Data = static_cast<const char*>(Buffer);
    Ok = true;
    do {
      ::DWORD N = 0;
      if (!::WriteFile(SystemHandle(File), Data + Done, Count - Done, &N, nullptr)) {
        Ok = FailWithSystemError();
        break;
      }
      Done += N;
      if (N == 0) break;
    } while (Done < Count);
  }
  if (Written) *Written = Done;
  RecordOutcome(Ovl, Ok, Done);
  return Ok;
}

BOOL WaitForStdInput(DWORD) { return true; }

BOOL ReadFile(HANDLE File, void* Buffer, DWORD Count, DWORD* Got, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (IsTableHandle(File)) {
    if (auto Object = LookupHandle(File)) Ok = Object->Read(Buffer, Count, Done);
  } else {
    ::DWORD N = 0;
    Ok = ::ReadFile(SystemHandle(File), Buffer, Count, &N, nullptr);
    Done = N;
    // A pipe whose write end is closed (a piped standard input that has ended) reads as its
    // end, 0 bytes, as on every other system.
    if (!Ok && ::GetLastError() == ERROR_BROKEN_PIPE) Ok = true;
    if (!Ok) FailWithSystemError();
  }
  if (Got) *Got = Done;
  RecordOutcome(Ovl, Ok, Done);
  return Ok;
}

BOOL CloseHandle(HANDLE Object) {
  if (IsTableHandle(Object)) return UnregisterHandle(Object);
  if (IsStdHandle(Object)) return true;  // shared with the parent: stays open
  return ::CloseHandle(SystemHandle(Object)) || FailWithSystemError();
}

}  // namespace platform
