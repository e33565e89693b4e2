// Where a test's text goes: its announcement, progress, fault lines, status lines, report and
// messages. For the program that is standard error; a test run inside another program (the
// test suite, a run of several tests) is given an output of its own.
#pragma once

#include <mutex>
#include <string>

class TTestOutput {
public:
  virtual ~TTestOutput() = default;
  /// Writes Text as one piece, nothing after it; an empty Text writes the system's text for
  /// the last OS error instead. Any thread may call it.
  virtual void Write(const std::string& Text) = 0;
  /// Whether a status line can be rewritten in place here (a terminal).
  virtual bool InPlace() = 0;
};

/// The process's standard error, through WriteErr.
class TStdErrOutput : public TTestOutput {
public:
  void Write(const std::string& Text) override;
  bool InPlace() override;
};

/// The output of a test that is not given one: the process's standard error.
TTestOutput& StdErrOutput();

/// Keeps what a test writes, for whoever runs it to read.
class TTextOutput : public TTestOutput {
public:
  /// InPlace: answer as a terminal would.
  explicit TTextOutput(bool InPlace = false) : FInPlace(InPlace) {}
  void Write(const std::string& Text) override;
  bool InPlace() override { return FInPlace; }
  std::string Text() const;

private:
  const bool FInPlace;
  mutable std::mutex FLock;
  std::string FText;
};

/// One port's output in a run of several: written through at first (its announcement), then,
/// once held, kept until Release writes it in one piece, so that the ports' lines do not
/// interleave. What a port writes past Cap is cut from the middle, keeping its first lines and
/// its report.
class TPortOutput : public TTestOutput {
public:
  static constexpr std::size_t Cap = 1u << 20;
  explicit TPortOutput(TTestOutput& Output) : FOutput(Output) {}
  void Write(const std::string& Text) override;
  bool InPlace() override { return false; }
  /// Keeps what is written from now on.
  void Hold();
  /// Writes Header and what was kept, then writes through again.
  void Release(const std::string& Header);

private:
  TTestOutput& FOutput;
  std::mutex FLock;
  bool FHeld = false;
  std::string FHead, FTail;  // the first Cap / 2 bytes kept, and the last
  std::size_t FCut = 0;      // bytes cut between them
};
