// The mode-string parser. Besides not crashing it must keep its contract: a string that does
// not parse leaves the record as it was, and one that does gives the same record when applied
// again (every setting is absolute).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Comm.h"

using namespace platform;

namespace {

bool Same(const DCB& A, const DCB& B) { return std::memcmp(&A, &B, sizeof(DCB)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  // The C string stops at a NUL, as the call's own argument would.
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  DCB Start{};
  Start.DCBlength = sizeof(DCB);
  Start.BaudRate = 9600;
  Start.Flags = fBinary | fOutxCtsFlow | (DTR_CONTROL_ENABLE << 4) | (RTS_CONTROL_HANDSHAKE << 12);
  Start.ByteSize = 8;
  Start.Parity = NOPARITY;
  Start.StopBits = ONESTOPBIT;

  DCB Once = Start;
  if (!BuildCommDCBA(Text.c_str(), &Once)) {
    if (!Same(Once, Start)) std::abort();  // a refused string changed the record
    return 0;
  }
  DCB Twice = Once;
  if (!BuildCommDCBA(Text.c_str(), &Twice) || !Same(Once, Twice)) std::abort();
  return 0;
}
