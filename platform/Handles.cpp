// The table behind the handles of this layer's own objects, the same on every system.
#include "platform/Handles.h"

#include <mutex>
#include <unordered_map>

namespace platform {

bool THandleObject::Read(void*, DWORD, DWORD& Got) {
  Got = 0;
  SetLastError(ErrorInvalidHandle);
  return false;
}

bool THandleObject::Write(const void*, DWORD, DWORD& Written) {
  Written = 0;
  SetLastError(ErrorInvalidHandle);
  return false;
}

namespace {

struct TTable {
  std::mutex Lock;
  std::unordered_map<HANDLE, std::shared_ptr<THandleObject>> Objects;
  HANDLE Next = FirstTableHandle;
};

TTable& Table() {
  static TTable* T = new TTable;  // never freed: handles may be used during process exit
  return *T;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<THandleObject> Object) {
  TTable& T = Table();
  std::lock_guard<std::mutex> Guard(T.Lock);
  HANDLE H = T.Next;
  T.Next += 4;
  T.Objects.emplace(H, std::move(Object));
  return H;
}

std::shared_ptr<THandleObject> LookupHandle(HANDLE Handle) {
  TTable& T = Table();
  std::lock_guard<std::mutex> Guard(T.Lock);
  auto It = T.Objects.find(Handle);
  if (It == T.Objects.end()) {
    SetLastError(ErrorInvalidHandle);
    return nullptr;
  }
  return It->second;
}

bool UnregisterHandle(HANDLE Handle) {
  std::shared_ptr<THandleObject> Doomed;  // closed and destroyed outside the lock
  TTable& T = Table();
  {
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Objects.find(Handle);
    if (It == T.Objects.end()) {
      SetLastError(ErrorInvalidHandle);
      return false;
    }
    Doomed = std::move(It->second);
    T.Objects.erase(It);
  }
  Doomed->Close();
  return true;
}

}  // namespace platform
