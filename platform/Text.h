// The text rules that more than one reader of the program's input shares: upper case, blanks
// and the "COMn" name, each written once; where a caller needs another rule it says so.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// Only the letters a to z change, whatever the locale.
std::string UpperCase(const std::string& S);

/// Codes 0 to 32: the space and the control characters below it.
bool IsBlank(char C);

/// S without the leading and trailing characters that IsBlankChar takes (IsBlank by default).
std::string Trim(const std::string& S, bool (*IsBlankChar)(char) = IsBlank);

/// S as a message may quote it: the control characters (codes below 32, 127, and the C1 codes
/// as UTF-8 writes them) shown as \t, \n, \r or \xNN, so that what an argument, a catalogue
/// value or a device path carries cannot retitle, clear or move the user's terminal. Anything
/// else, a backslash and other UTF-8 included, stays as it is.
std::string Printable(const std::string& S);

/// The length of "COM" (in any case) and the decimal digits right after it at the start of S,
/// none or many; 0 when S does not start with COM.
std::size_t ComNameLength(const std::string& S);

}  // namespace platform
