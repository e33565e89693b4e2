// Two plug devices of one run joined into a simulated null-modem cable.
#pragma once

#include <memory>
#include <string>

namespace platform {

class TCommDevice;

/// Joins the plug devices PathA and PathB ("loop" or "loop:OPTIONS", as CreateFileA takes them)
/// into one null-modem cable while the returned reservation lives: the next CreateFileA of
/// PathA opens the cable's end A, and the next of PathB after that its end B (the same text
/// twice: the first open gets A, the second B). Ends not opened are freed with the
/// reservation. Null, with the offending option in Bad, when an option is unknown; null with
/// Bad empty where the build has no plug. A path that is not a plug's is named whole in Bad.
std::shared_ptr<void> ReserveLoopbackCable(const std::string& PathA, const std::string& PathB,
                                           std::string& Bad);

/// The end of a live reservation that Path opens (end A of the oldest reservation whose PathA
/// it is and whose A is still free, else its B likewise), handed over for good; null when no
/// reservation waits for Path. For CreateFileA; safe from any thread.
std::unique_ptr<TCommDevice> TakeReservedLoopbackEnd(const std::string& Path);

}  // namespace platform
