// The mode string: the system's own parser, on our device control block.
#include "platform/Windows-win32.h"

namespace platform {

BOOL BuildCommDCBA(const char* Def, DCB* Dcb) {
  if (!Def || !Dcb) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  ::DCB System = ToSystemDcb(*Dcb);
  if (!::BuildCommDCBA(Def, &System)) return FailWithSystemError();
  *Dcb = FromSystemDcb(System);
  return true;
}

}  // namespace platform
