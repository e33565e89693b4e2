// Line speeds through the kernel's termios2 records, which take any rate, not only the B
// constants of <termios.h>. The kernel's records clash with <termios.h>, so this interface
// names no type of either and its implementation is a translation unit of its own.
#pragma once

namespace platform {

/// Sets the output and input speed of the tty Fd to Baud (bits per second). 0 or an errno value.
int Termios2SetSpeed(int Fd, unsigned Baud);
/// The tty's output speed in bits per second. 0 or an errno value.
int Termios2GetSpeed(int Fd, unsigned* Baud);

/// A tty's whole termios record, any rate included, kept to be put back.
struct TSavedTermios {
  alignas(8) unsigned char Bytes[64];
};
/// 0 or an errno value.
int Termios2Save(int Fd, TSavedTermios& Saved);
int Termios2Restore(int Fd, const TSavedTermios& Saved);

}  // namespace platform
