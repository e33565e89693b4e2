// THROW-AWAY STUB until the simulated loop-back plug lands; replace this file at merge.
#include "platform/LoopbackDevice.h"

#include <cerrno>

namespace platform {

std::unique_ptr<TCommDevice> OpenLoopbackDevice(const std::string& Options, std::string& Bad) {
  Bad = Options.substr(0, Options.find(','));
  if (Bad.empty()) SetLastError(ENOSYS);
  return nullptr;
}

}  // namespace platform
