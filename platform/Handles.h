// The table behind HANDLE values: every object this layer hands out is registered here, so
// that ReadFile, WriteFile and CloseHandle reach it whatever it is.
#pragma once

#include <cerrno>
#include <memory>

#include "platform/Platform.h"

namespace platform {

class THandleObject {
public:
  virtual ~THandleObject() = default;
  // Each fails with the last error set; the defaults refuse as an invalid handle.
  virtual bool Read(void* Buffer, DWORD Count, DWORD& Got);
  virtual bool Write(const void* Buffer, DWORD Count, DWORD& Written);
};

/// Registers Object and returns its new handle (never 0 or INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<THandleObject> Object);
/// The object behind Handle, or null with EBADF. The object stays alive for the
/// caller even when another thread closes the handle meanwhile.
std::shared_ptr<THandleObject> LookupHandle(HANDLE Handle);
/// Removes Handle; false with EBADF when it is not registered.
bool UnregisterHandle(HANDLE Handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE Handle) {
  auto Object = std::dynamic_pointer_cast<T>(LookupHandle(Handle));
  if (!Object) SetLastError(EBADF);
  return Object;
}

}  // namespace platform
