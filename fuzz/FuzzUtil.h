// What the fuzzers share: a scratch file for the inputs that must be read from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// One file in a fresh directory of its own, rewritten for every input. The INI reader keeps a
/// parsed file while its size, inode and modification time stay the same, and a rewrite within
/// one clock tick keeps them all; so every write also sets a modification time of its own.
/// The directory goes at exit. One per fuzzer.
class TFuzzFile {
public:
  explicit TFuzzFile(const std::string& Name);
  const std::string& Path() const { return FPath; }
  void Write(const std::uint8_t* Data, std::size_t Size);

private:
  std::string FDir;
  std::string FPath;
  std::int64_t FWrites = 0;
};
