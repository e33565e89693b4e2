// The string routines of the run-time library the program was designed with, with the exact
// rules its callers rely on.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/Text.h"

/// Leading blanks (code 32 only), then an optional sign and decimal digits within the 32-bit
/// signed range, or a hexadecimal prefix ("$", "X" or "0X", either case, no sign before it) and
/// hexadecimal digits within 32 bits (the top bit set gives a negative value); nothing may follow
/// the digits. Anything else gives Default.
std::int32_t StrToIntDef(const std::string& S, std::int32_t Default);
/// The same rules; false when S is no such number, Value then unchanged.
bool TryStrToInt(const std::string& S, std::int32_t& Value);

/// Only the letters a to z change (the platform layer's, which the mode string reads with too).
using platform::UpperCase;

/// FileName with its extension (from the last '.' of its last path element) replaced by Ext, or
/// with Ext appended when it has none.
std::string ChangeFileExt(const std::string& FileName, const std::string& Ext);

/// printf-style formatting into a string.
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

/// "1 byte", "0 bytes", "2 bytes": a count of bytes as a message says it.
std::string ByteCount(std::uint64_t N);

/// A string list's delimited text: items joined by Delimiter; an item holding a character of
/// code 1 to 32, QuoteChar or Delimiter goes inside QuoteChar, each inner QuoteChar doubled; a
/// list of one empty item gives two QuoteChars.
std::string JoinDelimited(const std::vector<std::string>& Items, char Delimiter, char QuoteChar);

/// The reverse reading: items end at Delimiter or at a character of code 1 to 32 (which are
/// dropped around items); an item starting with QuoteChar runs to the matching one, doubled
/// QuoteChars standing for one; empty items between delimiters, and one after a final
/// delimiter, count.
std::vector<std::string> SplitDelimited(const std::string& Text, char Delimiter, char QuoteChar);

/// What reaches the user for an exception: the program's own message, or for the run-time's
/// failures (no memory, no thread) the system's error in the form of the program's own.
std::string ExceptionMessage(const std::exception& E);
