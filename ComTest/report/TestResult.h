// The machine-readable result of one run (REPORT=file): a JSON document, or a JUnit XML one
// for a path ending in .xml, written so that a reader never sees half a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ComTest/report/LatencyReport.h"
#include "platform/Comm.h"

/// SLOWREAD with XON=ON: the receiver sends XOFF itself each time it pauses, and XON when it
/// goes on. Bytes: what reached the receive queue from each XOFF to its XON beyond what was
/// queued when it sent XOFF, summed over the XOFFs; Most: the most after one XOFF.
struct TXoffOvershoot {
  std::uint64_t Xoffs = 0, Bytes = 0, Most = 0;
};

/// What a receive rate was measured over: Bytes read after the first read, in Seconds from the
/// first read to the last, on a device whose reads may lag their bytes by up to LagSeconds
/// beyond the host's own (a USB adapter's latency timer; 0 where none is known).
struct TRateSpan {
  std::uint64_t Bytes = 0;
  double Seconds = 0;
  double LagSeconds = 0;
};

/// One fault that verification found, by its offset in the sent stream; or that the check of
/// a stream against its own pattern found (fkResync, fkBitErrors), by its offset in the
/// received stream.
struct TFault {
  enum TKind { fkLost, fkWrong, fkResync, fkBitErrors, fkAdded } Kind = fkWrong;
  // Of the first byte lost, of the wrong byte, of the resync; fkAdded: of the expected byte
  // the added ones came before.
  std::uint64_t Offset = 0;
  std::string Lost;               // fkLost: the bytes lost
  std::string Added;              // fkAdded: the bytes added
  std::uint8_t Received = 0;      // fkWrong, fkBitErrors
  std::uint8_t Expected = 0;      // fkWrong, fkBitErrors
  std::uint64_t CharsLost = 0;    // fkResync: characters lost or added; both 0 when not known
  std::uint64_t CharsAdded = 0;
};

struct TTestResult {
  /// The most faults kept; the others are only counted (FaultsOmitted).
  static constexpr std::size_t MaxFaults = 1000;

  std::string Version;
  std::vector<std::string> CommandLine;  // the arguments as typed, without the program
  std::string TestName;
  std::string Port;    // as the announcement names it
  std::string Device;  // the device path, or the plug's description

  /// False when the run ended before the port was open (its settings are null in the JSON),
  /// or before its test began (its counts are null): an error's document says what is known.
  bool HasSettings = true;
  bool HasCounts = true;

  // The settings as applied, as the announcement shows them.
  struct {
    std::uint32_t Baud = 0;
    std::string Parity;    // "NO", "ODD", "EVEN", "MARK", "SPACE"
    unsigned DataBits = 0;
    std::string StopBits;  // "1", "1.5", "2"
    bool CtsHandshaking = false;
    bool DsrHandshaking = false;
    bool DsrSensitivity = false;
    std::string DtrCircuit;  // "OFF", "ON", "HANDSHAKE", "TOGGLE"
    std::string RtsCircuit;
  } Settings;

  std::string StartTime;        // UTC, ISO 8601 with milliseconds: 2026-12-16T20:15:03.120Z
  double DurationSeconds = 0;   // from the announcement to the report

  bool Verified = false;        // ERR was on: Wrong, Lost and Faults mean something
  std::uint64_t Sent = 0, Read = 0, Wrong = 0, Lost = 0;
  // A read test that checks a stream: the bytes short of its COUNT, or nothing checked at all.
  std::uint64_t Missing = 0;
  bool NothingChecked = false;
  bool OwnStream = false;       // PAIR: the end received its own stream (looped back to itself)
  std::uint64_t Added = 0;      // bytes that arrived beyond what was sent; shown when not 0

  // A stream checked against its own pattern (a PRBS with ERR, EXPECT in a read test).
  bool StreamChecked = false;
  std::uint64_t BitErrors = 0, BitsChecked = 0, Resyncs = 0;

  bool LineErrorsAvailable = false;
  platform::TLineErrorCounts LineErrors;  // since the start of the test

  double NominalRate = 0;       // bytes/s that the settings give: baud / bits per frame
  bool RateMeasured = false;    // data flowed over enough to tell a rate
  double MeasuredRate = 0;      // bytes/s while data flowed
  bool RateNotJudged = false;   // data flowed over too little to tell a rate: RateSpan's
  TRateSpan RateSpan;

  std::vector<TFault> Faults;   // the first MaxFaults, in the order found
  std::uint64_t FaultsOmitted = 0;

  bool HasLatency = false;      // LATENCY: the round trips of each frame size
  TLatencyTotals Latency;
  bool HasEcho = false;         // ECHO: what was reflected
  TEchoTotals Echo;
  bool HasBreaks = false;       // BREAK: the breaks sent; received is LineErrors.Break
  std::uint64_t BreaksSent = 0;
  bool HasOvershoot = false;    // SLOWREAD with XON=ON, where the device sends XOFF on request
  TXoffOvershoot Overshoot;

  /// "completed", "interrupted" (a signal or console event), "device error" or "error".
  std::string End;
  std::string Message;          // the error's message for "device error" and "error", else ""
  int ExitCode = 0;
};

/// The JSON document (UTF-8, one object; schema/zavo-result.schema.json). Text that is not
/// UTF-8 is written with U+FFFD for each stray byte; faults beyond MaxFaults are only counted.
std::string ResultJson(const TTestResult& Result);

/// A JUnit XML document: one test suite with one test case, failed with the counts as its
/// message when ExitCode is not 0.
std::string ResultJUnit(const TTestResult& Result);

/// ResultJUnit when Path ends in ".xml" (any case), else ResultJson.
std::string ResultText(const std::string& Path, const TTestResult& Result);

/// One port's part in a run of several ports, a pair or a sweep: its result, or why it has
/// none.
struct TPortResult {
  std::string Port;       // as the summary names it ("1 loop", "2 /dev/ttyUSB1")
  std::string Device;     // as typed: the device path, URL or plug description
  std::string Step;       // SWEEP: the step's setting ("BAUD=9600", "FRAME=7E1"); else ""
  /// SWEEP: what the driver did with the step's setting: "taken", "rounded to 115384" or
  /// "refused"; else "".
  std::string Outcome;
  std::string Direction;  // PAIR: the direction this port's receiver checked ("A -> B"); else ""
  bool HasResult = false; // the port opened and its test ran: Result holds its document
  TTestResult Result;
  std::string Message;    // without a result: why (the open's or the setting's error)
  int ExitCode = 0;
};

/// The result of a run of several ports, a pair or a sweep (format_version 2): every port's
/// result, per step, with the run's own end and exit code.
struct TRunResult {
  std::string Version;
  std::vector<std::string> CommandLine;
  std::string TestName;
  std::string Kind;       // "ports", "pair" or "sweep"
  std::string Sweep;      // SWEEP: the setting swept ("BAUD", "FRAME"); else ""
  std::string StartTime;
  double DurationSeconds = 0;
  std::vector<TPortResult> Ports;  // in the order run: step by step, port by port
  std::string End;        // as TTestResult::End
  std::string Message;
  int ExitCode = 0;
};

/// The JSON document of a run of several ports (schema/zavo-result.schema.json, version 2).
std::string RunResultJson(const TRunResult& Result);
/// A JUnit XML document: one test suite, one test case per port and step.
std::string RunResultJUnit(const TRunResult& Result);
/// RunResultJUnit when Path ends in ".xml" (any case), else RunResultJson.
std::string RunResultText(const std::string& Path, const TRunResult& Result);

/// Writes Text to Path atomically: a temporary file beside it, flushed, then renamed over it.
/// Returns "" or the error's message (naming Path, ending "\r\n").
std::string WriteResultFile(const std::string& Path, const std::string& Text);

/// Makes and removes the temporary file that WriteResultFile would make for Path, so that a
/// report that cannot be written is found before the test. Returns "" or WriteResultFile's
/// message.
std::string ProbeResultFile(const std::string& Path);
