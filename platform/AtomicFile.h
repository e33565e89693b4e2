// Writing a whole file so that a reader sees the old file or the whole new one, never half.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace platform {

/// Writes Text to Path through a temporary file beside it (made new: never one that someone
/// else made), flushed to the disk, then moved over Path in one step. Returns 0 or the
/// system's error code; no temporary file is left either way.
DWORD WriteFileAtomically(const std::string& Path, const std::string& Text);

/// Makes and removes the temporary file that WriteFileAtomically would make for Path, and
/// refuses a directory at Path as the move would, so that a file that cannot be written is
/// found before its text is. Returns 0 or the system's error code.
DWORD ProbeAtomicWrite(const std::string& Path);

/// What stands at Path when it is neither a regular file nor nothing: "a directory", "a
/// character device", "a block device", "a fifo", "a socket", "a symbolic link" (not followed:
/// the move would replace the link itself); else "".
std::string NotARegularFile(const std::string& Path);

}  // namespace platform
