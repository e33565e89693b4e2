// THROW-AWAY STUB until Platform-posix.cpp lands; delete this file at merge.
#include "platform/Handles.h"

namespace platform {

// Only objects that LookupHandle finds are written; otherwise the call fails with 0 bytes written.
// The OVERLAPPED record is never filled.
BOOL WriteFile(HANDLE File, const void* Buffer, DWORD Count, DWORD* Written, OVERLAPPED*) {
  auto Object = LookupHandle(File);
  DWORD N = 0;
  const bool Ok = Object && Object->Write(Buffer, Count, N);
  if (Written) *Written = N;
  return Ok;
}

// Reads only from objects that LookupHandle finds; Got gets the object's count, or 0 when none is
// found.
BOOL ReadFile(HANDLE File, void* Buffer, DWORD Count, DWORD* Got, OVERLAPPED*) {
  auto Object = LookupHandle(File);
  DWORD N = 0;
  const bool Ok = Object && Object->Read(Buffer, Count, N);
  if (Got) *Got = N;
  return Ok;
}

// Every handle is passed to the table, standard streams included.
BOOL CloseHandle(HANDLE Object) { return UnregisterHandle(Object); }

}  // namespace platform
