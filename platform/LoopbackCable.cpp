// The reservations of plug cables, which CreateFileA looks at before it opens a fresh plug.
#include "platform/LoopbackCable.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/devices/LoopbackDevice.h"

namespace platform {

namespace {

class TCableReservation;

// Lock guards the list and every reservation's ends: CreateFileA takes an end on one thread
// while a reservation on another may be going.
std::mutex Lock;
std::vector<TCableReservation*> Live;  // oldest first

class TCableReservation {
public:
  TCableReservation(std::string PathA, std::string PathB, TLoopbackCableEnds<TCommDevice> Ends)
      : FPathA(std::move(PathA)), FPathB(std::move(PathB)), FEnds(std::move(Ends)) {
    std::lock_guard<std::mutex> Guard(Lock);
    Live.push_back(this);
  }
  ~TCableReservation() {
    std::lock_guard<std::mutex> Guard(Lock);
    Live.erase(std::find(Live.begin(), Live.end(), this));
    // An end never opened is closed first, so that the other end's writes do not wait for a
    // reader that will never come.
    for (auto* End : {&FEnds.A, &FEnds.B})
      if (*End) (*End)->Close();
  }
  TCableReservation(const TCableReservation&) = delete;
  TCableReservation& operator=(const TCableReservation&) = delete;

  /// The end Path opens, or null; Lock held.
  std::unique_ptr<TCommDevice> Take(const std::string& Path) {
    if (FEnds.A && Path == FPathA) return std::move(FEnds.A);
    if (FEnds.B && Path == FPathB) return std::move(FEnds.B);
    return nullptr;
  }

private:
  const std::string FPathA, FPathB;
  TLoopbackCableEnds<TCommDevice> FEnds;
};

bool IsPlugPath(const std::string& Path) { return Path == "loop" || Path.rfind("loop:", 0) == 0; }

std::string OptionsOf(const std::string& Path) { return Path.size() > 4 ? Path.substr(5) : std::string(); }

}  // namespace

std::shared_ptr<void> ReserveLoopbackCable(const std::string& PathA, const std::string& PathB,
                                           std::string& Bad) {
  Bad.clear();
  for (const std::string* Path : {&PathA, &PathB})
    if (!IsPlugPath(*Path)) {
      Bad = *Path;
      return nullptr;
    }
  auto Ends = OpenLoopbackCable(OptionsOf(PathA), OptionsOf(PathB), Bad);
  if (!Ends.A) return nullptr;
  return std::make_shared<TCableReservation>(PathA, PathB, std::move(Ends));
}

std::unique_ptr<TCommDevice> TakeReservedLoopbackEnd(const std::string& Path) {
  std::lock_guard<std::mutex> Guard(Lock);
  for (TCableReservation* Reservation : Live)
    if (auto End = Reservation->Take(Path)) return End;
  return nullptr;
}

}  // namespace platform
