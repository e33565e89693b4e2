/*
 * Keeps one process-wide handler list behind a mutex: ChangeControlHandlers appends, or removes
 * the newest matching entry, and ControlHandlerChain copies it out newest first.
 */
#include "platform/ControlHandlers.h"

#include <iterator>
#include <mutex>

namespace platform {

namespace {

std::mutex HandlerLock;
std::vector<PHANDLER_ROUTINE>& Handlers() {
  static auto* H = new std::vector<PHANDLER_ROUTINE>;  // used until the process ends
  return *H;
}

}  // namespace

bool ChangeControlHandlers(PHANDLER_ROUTINE Handler, bool Add) {
  std::lock_guard<std::mutex> Guard(HandlerLock);
  auto& List = Handlers();
  if (Add) {
    List.push_back(Handler);
    return true;
  }
  // Searching from the back removes the latest duplicate: for {A, B, A}, removing A leaves {A, B}.
  for (auto It = List.rbegin(); It != List.rend(); ++It)
    if (*It == Handler) {
      // std::next(It).base() is the forward iterator to the element It names, since base() points
      // one past it.
      List.erase(std::next(It).base());
      return true;
    }
  SetLastError(ErrorInvalidParameter);
  return false;
}

std::vector<PHANDLER_ROUTINE> ControlHandlerChain() {
  std::lock_guard<std::mutex> Guard(HandlerLock);
  return {Handlers().rbegin(), Handlers().rend()};
}

}  // namespace platform
