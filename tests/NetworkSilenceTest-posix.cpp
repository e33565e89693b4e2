// A network port whose far end stops taking anything while the connection stays up: what a
// device server that hangs, or a path that swallows everything, looks like to the program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EndToEnd.h"
#include "TestUtil.h"

namespace {

/// A raw TCP echo on 127.0.0.1 that echoes the first Echoed bytes of its one client and then
/// freezes: it neither reads nor writes again, and keeps the connection open until it goes.
class TFreezingEcho {
public:
  explicit TFreezingEcho(std::size_t Echoed) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof A;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListener, 1) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&A), &Length) != 0)
      throw std::runtime_error("no listener");
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this, Echoed] { Serve(Echoed); });
  }
  ~TFreezingEcho() {
    FStop = true;
    FThread.join();
    if (FClient >= 0) close(FClient);
    close(FListener);
  }
  int Port() const { return FPort; }

private:
  void Serve(std::size_t Echoed) {
    pollfd P{FListener, POLLIN, 0};
    while (!FStop && poll(&P, 1, 50) == 0) {
    }
    if (FStop) return;
    FClient = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    // A small window, so that the program's writes fill it soon after the freeze.
    const int Small = 4096;
    setsockopt(FClient, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    char Buffer[65536];
    std::size_t Done = 0;
    while (!FStop && Done < Echoed) {
      pollfd C{FClient, POLLIN, 0};
      if (poll(&C, 1, 50) <= 0) continue;
      const ssize_t N = recv(FClient, Buffer, sizeof Buffer, 0);
      if (N <= 0) return;
      if (send(FClient, Buffer, static_cast<std::size_t>(N), MSG_NOSIGNAL) != N) return;
      Done += static_cast<std::size_t>(N);
    }
    while (!FStop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int FListener = -1, FClient = -1, FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST(NetworkSilence, AFarEndThatStopsTakingDataEndsTheTestWithTheReportAndTheSilenceNamed) {
  TFreezingEcho Server(100000);
  const std::string Url = "socket://127.0.0.1:" + std::to_string(Server.Port()) + "?timeout=1";
  // Killed after 30 s: the silence of 1 s, the grace for the last bytes and the finish are far less.
  const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=2000000000", "ERR"}, {}, "",
                                  ZAVO_EXE, 30000);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << R.Err;
  EXPECT_NE(R.Err.find("BYTES WRONG=\t0\r\n"), std::string::npos) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, "\r\nSystem Error.  Code: 110.\r\nConnection timed out: " + Url +
                                  "\r\nNothing was acknowledged for 1 s: the network or the "
                                  "server has gone silent.\r\n"))
      << R.Err;
}

TEST(NetworkSilence, AReadTestOnAPathThatGoesSilentEndsWhenTheKeepAliveGoesUnanswered) {
  // Nothing is sent, so only keep-alive can find the silence: the loop-back device of a network
  // namespace of the test's own is taken down under the open connection.
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0 ||
      access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "needs root, unshare, ip and python3, for a network namespace of its own";
  const std::string Url = "socket://127.0.0.1:47111?timeout=2";
  // A server that accepts and then sends nothing, its output away from the test's pipes; the
  // line goes down once the test has begun.
  const std::string Script =
      "ip link set lo up || exit 97\n"
      "/usr/bin/python3 -c 'import socket,time\n"
      "l=socket.socket(); l.bind((\"127.0.0.1\",47111)); l.listen(1); c,_=l.accept(); time.sleep(30)' "
      ">/dev/null 2>&1 &\n"
      "server=$!\n"
      "for i in $(seq 50); do grep -q ':B807 ' /proc/net/tcp && break; sleep 0.1; done\n"
      "(sleep 1; ip link set lo down) >/dev/null 2>&1 &\n"
      "\"$0\" " + Url + " READ=\n"
      "status=$?\n"
      "kill $server\n"
      "exit $status\n";
  TRunOptions Options;
  Options.Exe = "/usr/bin/unshare";
  Options.TimeoutMs = 30000;
  const TProgramResult R = RunProgram({"-n", "sh", "-c", Script, ZAVO_EXE}, Options);
  if (R.Status == 97) GTEST_SKIP() << "no network namespace here: " << R.Err;
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_EQ(Occurrences(R.Err, "BYTES READ=\t0\r\n"), 1u) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, "\r\nSystem Error.  Code: 110.\r\nConnection timed out: " + Url +
                                  "\r\nNothing was acknowledged for 2 s: the network or the "
                                  "server has gone silent.\r\n"))
      << R.Err;
}

}  // namespace
