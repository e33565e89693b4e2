#include "tests/remote/Gensiot-posix.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace remote {

namespace {

constexpr const char* GensiotPath = "/usr/bin/gensiot";
constexpr int ReadyTimeoutMs = 10000;

using TClock = std::chrono::steady_clock;

long MillisecondsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

}  // namespace

bool GensiotInstalled() { return access(GensiotPath, X_OK) == 0; }

TGensiot::TGensiot(const std::string& DevicePath, TGensiotAccepter Accepter, unsigned Baud) {
  const std::string Stack = Accepter == gaRfc2217 ? "telnet(rfc2217),tcp" : "tcp";
  // A free port can be taken between our look and gensiot's bind: then it starts again.
  for (int Attempt = 1;; ++Attempt) {
    FPort = FreePort();
    // -i: the device is the other end (the default is the terminal); --server: it accepts
    // again when a client goes, and keeps running until stopped.
    FProcess = std::make_unique<TServerProcess>(std::vector<std::string>{
        GensiotPath, "--server", "-i", "serialdev," + DevicePath + "," + std::to_string(Baud) + "n81", "-a",
        Stack + ",127.0.0.1," + std::to_string(FPort)});
    const auto Start = TClock::now();
    bool Exited = false;
    while (!Listening(FPort)) {
      Exited = !FProcess->Running();
      if (Exited || MillisecondsSince(Start) > ReadyTimeoutMs) break;
      usleep(10000);
    }
    if (!Exited && Listening(FPort)) return;
    const std::string Err = FProcess->Err();
    FProcess->Stop();
    if (Attempt == 3 || !Exited)
      throw std::runtime_error("gensiot did not listen on 127.0.0.1:" + std::to_string(FPort) + ": " + Err);
  }
}

}  // namespace remote
