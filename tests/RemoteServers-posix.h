// Real device servers for the tests of the network device: ser2net, gensiot and pyserial's
// PortManager in front of a pseudo-terminal that echoes (at once, or at the line's rate), and
// the plain TCP pieces to probe them with. Every listener is on 127.0.0.1 at a port free at
// run time; every child is stopped by its PID.
// tests/remote/NOTES.md says what each server answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Pty-posix.h"
#include "TestUtil.h"
#include "tests/remote/Gensiot-posix.h"
#include "tests/remote/Ser2net-posix.h"

/// The line settings of a tty as a server left them.
struct TPtyLine {
  unsigned Baud = 0;  // any rate, read through termios2
  /// Linux's pty keeps neither CSIZE nor PARENB (it always reads CS8, no parity, and refuses
  /// CS6 and CS7): only rate, stop bits and flow control can be seen to change.
  unsigned DataBits = 8;
  bool Parity = false, OddParity = false, StickParity = false;  // PARENB, PARODD, CMSPAR
  bool TwoStopBits = false;  // CSTOPB
  bool RtsCts = false;       // CRTSCTS
  bool XonXoff = false;      // IXON and IXOFF
};

/// A loop-back plug behind a device server: a pseudo-terminal whose master sends back all it
/// reads. The server opens Path(); the test keeps the slave open too, which keeps the line's
/// settings between the server's opens and lets Termios() read them.
class TPtyEcho {
public:
  /// With epLineRate the echo comes back at the rate the server set on the line.
  explicit TPtyEcho(TEchoPace Pace = epInstant) : FPty(true, Pace) {}
  const std::string& Path() const { return FPty.Path(); }
  /// The settings the server last put on the line.
  TPtyLine Termios() const;
  /// Bytes echoed so far.
  long Echoed() const { return FPty.Echoed(); }
  /// Pulls the plug: the master closes for good, as when a USB adapter goes.
  void CloseMaster() { FPty.CloseMaster(); }

private:
  TPty FPty;
};

// The server side shared with the benchmark, under the names the tests use.
using remote::GensiotInstalled;
using remote::Ser2netInstalled;
using remote::TGensiot;
using remote::TSer2net;
using remote::TServerProcess;

/// Whether /usr/bin/python3 with pyserial is installed: the tests skip without.
bool PyserialInstalled();

/// tests/remote/rfc2217_server.py: pyserial's PortManager for DevicePath, one client at a time
/// (a second waits unserved in the backlog).
class TPortManager {
public:
  /// Returns once the port listens; throws with the server's standard error after 10 s.
  explicit TPortManager(const std::string& DevicePath);
  int Port() const { return FPort; }
  pid_t Pid() const { return FProcess->Pid(); }
  TServerProcess& Process() { return *FProcess; }

private:
  int FPort = 0;
  std::unique_ptr<TServerProcess> FProcess;
};

/// A blocking TCP client on 127.0.0.1 for probing servers.
class TTcpClient {
public:
  /// Throws when no connection is made within TimeoutMs.
  explicit TTcpClient(int Port, int TimeoutMs = 2000);
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;
  /// Sends all of Data; false when the connection is gone.
  bool Send(const std::string& Data);
  /// Whatever arrives until TimeoutMs pass with nothing more, or the connection ends (Closed()).
  std::string ReceiveFor(int TimeoutMs);
  /// Reads until Size bytes arrived, the connection ended, or TimeoutMs passed in all.
  std::string ReceiveAtLeast(std::size_t Size, int TimeoutMs);
  /// Whether the far end has closed (or reset) the connection.
  bool Closed() const { return FClosed; }

private:
  int FFd = -1;
  bool FClosed = false;
};

/// A listener on 127.0.0.1 that accepts every connection and never sends a byte: a server
/// that never negotiates. Connections stay open until it goes.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer();
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  int Port() const { return FPort; }
  /// Connections accepted so far.
  int Accepted() const { return FAccepted; }

private:
  int FListener = -1, FPort = 0, FWake[2] = {-1, -1};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

/// A 127.0.0.1 port free a moment ago, nothing listening: a connection there is refused (until
/// someone else takes it, which the tests' short use makes unlikely).
int RefusingPort();

/// What TScriptedRfc2217Server does beyond answering as a plain RFC 2217 server would.
struct TScriptedKnobs {
  /// The rate the server answers (and runs) when asked Asked; by default the one asked.
  std::function<std::uint32_t(std::uint32_t Asked)> Rate;
  /// Client command codes (1 SET-BAUDRATE ... 12 PURGE-DATA) it never answers.
  std::set<std::uint8_t> Unanswered;
  /// Closes the connection once it has echoed this many data bytes; below 0 never.
  long CloseAfter = -1;
  /// With CloseAfter: the milliseconds it stays silent before it closes.
  int CloseDelayMs = 0;
  /// A NOTIFY-MODEMSTATE value sent once the com port option is agreed; below 0 none.
  int ModemState = -1;
  /// The modem lines of a full loop-back plug: RTS drives CTS, DTR drives DSR and DCD. Every
  /// change that SET-CONTROL makes is told in a NOTIFY-MODEMSTATE with its deltas.
  bool LoopbackLines = false;
  /// DTR and RTS (SET-CONTROL 7 to 12) are never answered, as ser2net in front of a port
  /// without modem lines (a pty) does.
  bool NoModemLines = false;
  /// DTR and RTS are answered until the first data byte comes, and never after, as a server
  /// whose port loses its lines during a test.
  bool LinesLostWithData = false;
  /// Above 0: CTS turns over every CtsClockMs once the com port option is agreed, each time
  /// told in a NOTIFY-MODEMSTATE, as a plug whose CTS is a clock.
  int CtsClockMs = 0;
  /// A break that SET-CONTROL turns on and then off is told back in a NOTIFY-LINESTATE with
  /// its break bit, as a UART behind the server that receives it would.
  bool LoopbackBreaks = false;
  /// Echoes at the rate and frame the client set (SET-BAUDRATE, -DATASIZE, -PARITY,
  /// -STOPSIZE), as a UART with a loop-back plug behind the server would, and reads no more of
  /// the connection while a UART's transmit queue of echo waits.
  bool PacedEcho = false;
  /// Above 0: passes one byte of echo every DribbleMs, whatever the rate, with the same queue.
  int DribbleMs = 0;
  /// Data sent just before each answer to these client command codes (1 SET-BAUDRATE ... 12
  /// PURGE-DATA): what a port that received before its settings took passes on.
  std::map<std::uint8_t, std::string> DataBefore;
  /// The bytes of the rate in a SET-BAUDRATE answer (its last ones): 4 is well formed.
  std::size_t RateAnswerBytes = 4;
  /// Once it has echoed this many data bytes it freezes: reads nothing, answers nothing, and
  /// holds the connection open, as a server stopped mid-run; below 0 never.
  long FreezeAfter = -1;
  /// When not empty: each client gets DO COM-PORT-OPTION, this as data, and the close, as
  /// ser2net turns a client away ("Port already in use\r\n").
  std::string TurnAway;
};

/// A small RFC 2217 server on 127.0.0.1, written out here so that a test can make it answer
/// what no real server does (a rounded rate, silence to one command). It agrees to the com
/// port option (DO COM-PORT to the client's WILL), answers each command with its code + 100
/// and the value it runs, and echoes data with 0xFF doubled. One client at a time.
class TScriptedRfc2217Server {
public:
  explicit TScriptedRfc2217Server(TScriptedKnobs Knobs = {});
  ~TScriptedRfc2217Server();
  TScriptedRfc2217Server(const TScriptedRfc2217Server&) = delete;
  TScriptedRfc2217Server& operator=(const TScriptedRfc2217Server&) = delete;
  int Port() const { return FPort; }
  /// Sends Data (as data, 0xFF doubled) to the client connected now; false when none is.
  bool Inject(const std::string& Data);
  /// Sends the server's com port command Command (client code: 6 NOTIFY-LINESTATE, 8
  /// FLOWCONTROL-SUSPEND, 9 FLOWCONTROL-RESUME...) with Value; false when no client is there.
  bool Tell(std::uint8_t Command, std::uint8_t Value);
  /// Every rate a client asked for (0: a query), in order.
  std::vector<std::uint32_t> RatesAsked() const;
  /// Data bytes echoed so far.
  long Echoed() const { return FEchoed; }

private:
  void Serve(int Fd);
  TScriptedKnobs FKnobs;
  int FListener = -1, FPort = 0, FWake[2] = {-1, -1};
  std::atomic<int> FClient{-1};
  std::atomic<long> FEchoed{0};
  mutable std::mutex FLock;  // FRatesAsked and writes to the client
  std::vector<std::uint32_t> FRatesAsked;
  std::thread FThread;
};
