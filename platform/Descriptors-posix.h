// What the POSIX files of this layer share about descriptors.
#pragma once

#include <cstddef>

namespace platform {

/// Writes all Count bytes of Data to Fd, looping over partial writes and interruptions.
/// Returns 0, or the errno of the write that failed (EIO for one that took nothing, which
/// would otherwise loop for ever); Written counts the bytes that went out either way.
int WriteAll(int Fd, const void* Data, std::size_t Count, std::size_t& Written);

}  // namespace platform
