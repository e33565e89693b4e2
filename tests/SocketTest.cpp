// The network ports' TCP connection, against a server on 127.0.0.1 written on the system's
// own sockets: the bytes both ways, the problems a failed connect names, and the ways a
// receive ends (Shutdown from another thread, the server closing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "EndToEnd.h"
#include "Listener.h"
#include "TestUtil.h"
#include "platform/Socket.h"

using platform::TSocket;

namespace {

constexpr platform::DWORD Timeout = 5000;
/// How long a receive that must end is given before the test calls it hung.
constexpr auto HangLimit = std::chrono::seconds(20);

std::unique_ptr<TSocket> ConnectTo(const std::string& Host, unsigned Port, std::string& Problem) {
  return TSocket::Connect(Host, Port, Timeout, Timeout, Problem);
}

/// A client connected to Server, and the server's side of it accepted.
std::unique_ptr<TSocket> Connected(TListener& Server) {
  std::string Problem;
  auto Client = ConnectTo("127.0.0.1", Server.Port(), Problem);
  EXPECT_TRUE(Client) << Problem;
  EXPECT_TRUE(Server.Accept());
  return Client;
}

/// Up to Count bytes from Client, however the system splits them.
std::string ReceiveUpTo(TSocket& Client, std::size_t Count) {
  std::string Got;
  char Buffer[1024];
  while (Got.size() < Count) {
    const long N = Client.Receive(Buffer, std::min(sizeof Buffer, Count - Got.size()));
    if (N <= 0) break;
    Got.append(Buffer, static_cast<std::size_t>(N));
  }
  return Got;
}

/// F's result, computed on a thread of its own that is left to itself should F never return,
/// so that a hang fails the test instead of blocking it in the future's destructor (F must
/// own what it uses).
template <class TFunction>
auto OnItsOwnThread(TFunction F) {
  std::packaged_task<decltype(F())()> Task(std::move(F));
  auto Result = Task.get_future();
  std::thread(std::move(Task)).detach();
  return Result;
}

std::string Lower(std::string S) {
  for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

}  // namespace

TEST(Socket, CarriesEveryByteValueBothWays) {
  TListener Server;
  auto Client = Connected(Server);
  ASSERT_TRUE(Client);
  const std::string All = Bytes(0, 255, 4);  // NUL, CR, LF and 0xFF among them, untouched
  ASSERT_TRUE(Client->SendAll(All.data(), All.size()));
  EXPECT_EQ(Server.ReceiveUpTo(All.size()), All);
  ASSERT_TRUE(Server.SendAll(All));
  EXPECT_EQ(ReceiveUpTo(*Client, All.size()), All);
}

TEST(Socket, ConnectNamesWhatWentWrong) {
  unsigned ClosedPort;
  {
    TListener Gone;  // a port that was free a moment ago, with nobody listening now
    ClosedPort = Gone.Port();
  }
  struct TCase {
    const char* Name;
    std::string Host;
    unsigned Port;
    std::string Head, Part;  // Problem starts with Head and holds Part (case aside)
  } Cases[] = {
      {"nobody listens", "127.0.0.1", ClosedPort, "", "refused"},
      {"a name that does not resolve", "nonexistent.invalid", 7,
       "the name nonexistent.invalid does not resolve (", ")"},
  };
  for (const TCase& C : Cases) {
    std::string Problem;
    EXPECT_FALSE(ConnectTo(C.Host, C.Port, Problem)) << C.Name;
    EXPECT_EQ(Problem.substr(0, C.Head.size()), C.Head) << C.Name << ": " << Problem;
    EXPECT_NE(Lower(Problem).find(C.Part), std::string::npos) << C.Name << ": " << Problem;
    EXPECT_GT(Problem.size(), C.Head.size() + C.Part.size()) << C.Name << ": " << Problem;
  }
}

TEST(Socket, ShutdownEndsAReceiveBlockedOnAnotherThread) {
  TListener Server;
  std::shared_ptr<TSocket> Client = Connected(Server);
  ASSERT_TRUE(Client);
  auto Blocked = OnItsOwnThread([Client] {
    char Byte;
    return Client->Receive(&Byte, 1);
  });
  // Most likely in the system's receive by now; a Shutdown before it must end it all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client->Shutdown();
  ASSERT_EQ(Blocked.wait_for(HangLimit), std::future_status::ready) << "Receive still blocked";
  EXPECT_LE(Blocked.get(), 0);
  char Byte = 0;
  EXPECT_LE(Client->Receive(&Byte, 1), 0) << "a receive after Shutdown";
  EXPECT_FALSE(Client->SendAll("x", 1)) << "a send after Shutdown";
  Client->Shutdown();  // a second time does no harm
}

TEST(Socket, ReceiveGivesZeroWhenTheServerCloses) {
  TListener Server;
  auto Client = Connected(Server);
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Server.SendAll("last"));
  Server.ClosePeer();
  std::shared_ptr<TSocket> Shared = std::move(Client);
  auto Rest = OnItsOwnThread([Client = Shared] {
    const std::string Data = ReceiveUpTo(*Client, 4);
    char Byte;
    return std::make_pair(Data, Client->Receive(&Byte, 1));
  });
  ASSERT_EQ(Rest.wait_for(HangLimit), std::future_status::ready) << "Receive still blocked";
  const auto [Data, End] = Rest.get();
  EXPECT_EQ(Data, "last") << "the bytes before the end come first";
  EXPECT_EQ(End, 0);
}

// The whole program on a raw TCP port whose server sends everything back: a clean verified run.
TEST(Socket, ProgramRunsCleanAgainstAnEchoServer) {
  TListener Server;
  Server.Echo();
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "socket://127.0.0.1:" + std::to_string(Server.Port())}};
  Options.TimeoutMs = 30000;
  const TProgramResult R = RunProgram({"SEND=0,255", "COUNT=2048", "ERR"}, Options);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, Report(2048, 2048, 0))) << R.Err;
}
