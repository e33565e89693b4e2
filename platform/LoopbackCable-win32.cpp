// The Windows build joins no plugs into a cable: each plug device stays a plug of its own.
#include "platform/LoopbackCable.h"

#include "platform/devices/CommDevice.h"

namespace platform {

std::shared_ptr<void> ReserveLoopbackCable(const std::string&, const std::string&, std::string& Bad) {
  Bad.clear();
  return nullptr;
}

std::unique_ptr<TCommDevice> TakeReservedLoopbackEnd(const std::string&) { return nullptr; }

}  // namespace platform
