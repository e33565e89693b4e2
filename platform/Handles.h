// The table behind HANDLE values: every object this layer hands out is registered here, so
// that ReadFile, WriteFile and CloseHandle reach it whatever it is.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace platform {

class THandleObject {
public:
  virtual ~THandleObject() = default;
  // Each fails with the last error set; the defaults refuse as an invalid handle.
  virtual bool Read(void* Buffer, DWORD Count, DWORD& Got);
  virtual bool Write(const void* Buffer, DWORD Count, DWORD& Written);
  /// Its handle has left the table; calls other threads are still making through it may wait
  /// on, and this is where they are ended. Nothing by default.
  virtual void Close() {}
};

/// Every handle of the table is at least this, far above the values the system hands out for
/// its own objects, so that both kinds can travel as one HANDLE and be told apart.
constexpr HANDLE FirstTableHandle = HANDLE{1} << (sizeof(HANDLE) * 8 - 2);

/// Registers Object and returns its new handle (never 0 or INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<THandleObject> Object);
/// The object behind Handle, or null with ErrorInvalidHandle. The object stays alive for the
/// caller even when another thread closes the handle meanwhile.
std::shared_ptr<THandleObject> LookupHandle(HANDLE Handle);
/// Removes Handle; false with ErrorInvalidHandle when it is not registered.
bool UnregisterHandle(HANDLE Handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE Handle) {
  auto Object = std::dynamic_pointer_cast<T>(LookupHandle(Handle));
  if (!Object) SetLastError(ErrorInvalidHandle);
  return Object;
}

}  // namespace platform
