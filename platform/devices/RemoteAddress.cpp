// Reading the names of network devices.
#include "platform/devices/RemoteAddress.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/Text.h"

namespace platform {

namespace {

const char* const Form = "rfc2217://HOST:PORT or socket://HOST:PORT";

std::string Lower(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

bool AllDigits(const std::string& Text) {
  if (Text.empty()) return false;
  for (char C : Text)
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
  return true;
}

/// Reads the options after '?' ("timeout=2.5&..."), empty or the problem.
std::string ReadOptions(const std::string& Text, TRemoteAddress& Address) {
  std::size_t Start = 0;
  while (Start <= Text.size()) {
    const std::size_t End = std::min(Text.find('&', Start), Text.size());
    const std::string Option = Text.substr(Start, End - Start);
    const std::size_t Equals = Option.find('=');
    const std::string Name = Lower(Option.substr(0, Equals));
    if (Name != "timeout") return "unknown option " + Option + " (the option is timeout=SECONDS)";
    const std::string Value = Equals == std::string::npos ? "" : Option.substr(Equals + 1);
    char* Stop = nullptr;
    const double Seconds = Value.empty() ? 0 : std::strtod(Value.c_str(), &Stop);
    if (Value.empty() || *Stop != '\0' || !std::isfinite(Seconds) || Seconds < 0.001 ||
        Seconds > 3600 || !std::isdigit(static_cast<unsigned char>(Value[0])))
      return Option + " (timeout takes seconds above 0 and up to 3600, as timeout=2.5)";
    Address.TimeoutMilliseconds = static_cast<DWORD>(std::lround(Seconds * 1000));
    Start = End + 1;
  }
  return std::string();
}

}  // namespace

bool LooksRemote(const std::string& Text) {
  const std::size_t End = Text.find("://");
  if (End == std::string::npos || End == 0) return false;
  for (std::size_t I = 0; I < End; ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (!std::isalnum(C) && C != '+' && C != '-' && C != '.') return false;
  }
  return true;
}

std::string ParseRemoteAddress(const std::string& Text, TRemoteAddress& Address) {
  if (!LooksRemote(Text)) return std::string("no network device (") + Form + ")";
  const std::size_t SchemeEnd = Text.find("://");
  const std::string Scheme = Lower(Text.substr(0, SchemeEnd));
  if (Scheme != "rfc2217" && Scheme != "socket")
    return Text.substr(0, SchemeEnd + 3) + " is no kind of device known (" + Form + ")";
  // A name pasted with its line end, or two names in one value, would otherwise be read as
  // some other mistake.
  for (std::size_t I = 0; I < Text.size(); ++I)
    if (const unsigned char C = static_cast<unsigned char>(Text[I]); C < ' ' || C == 0x7F)
      return "the address holds a control character (" +
             Printable(std::string(1, static_cast<char>(C))) + " at character " +
             std::to_string(I + 1) + ")";
  TRemoteAddress Result;
  Result.ComPortControl = Scheme == "rfc2217";
  std::string Rest = Text.substr(SchemeEnd + 3);
  const std::size_t Query = Rest.find('?');
  if (Query != std::string::npos) {
    if (std::string Problem = ReadOptions(Rest.substr(Query + 1), Result); !Problem.empty())
      return Problem;
    Rest.erase(Query);
  }
  // RFC 2217 and raw TCP have no log-in to give them to; not repeated, as it may be a password.
  if (Rest.find('@') != std::string::npos && Rest[0] != '[')
    return "a user name or password (before the @) is not taken in a network address: " +
           Scheme + "://HOST:PORT";
  std::string Port;
  if (!Rest.empty() && Rest[0] == '[') {
    const std::size_t Close = Rest.find(']');
    if (Close == std::string::npos) return "the IPv6 address has no closing bracket";
    Result.Host = Rest.substr(1, Close - 1);
    const std::string After = Rest.substr(Close + 1);
    if (!After.empty() && After[0] != ':')
      return "the port follows the address after a colon (" + Scheme + "://[ADDRESS]:PORT)";
    if (!After.empty()) Port = After.substr(1);
  } else {
    const std::size_t Colon = Rest.find(':');
    if (Colon != std::string::npos && Rest.find(':', Colon + 1) != std::string::npos)
      return "an IPv6 address is written in brackets, as " + Scheme + "://[::1]:PORT";
    Result.Host = Rest.substr(0, Colon);
    if (Colon != std::string::npos) Port = Rest.substr(Colon + 1);
  }
  if (Result.Host.empty()) return "no host (" + Scheme + "://HOST:PORT)";
  for (char C : Result.Host)
    if (static_cast<unsigned char>(C) <= ' ' || C == '/' || C == '@' || C == '[' || C == ']')
      return "the host " + Result.Host + " is no name or address";
  if (Port.empty()) return "no port (" + Scheme + "://HOST:PORT)";
  if (!AllDigits(Port)) return "the port " + Port + " is no number (1 to 65535)";
  if (Port.size() > 5 || std::stoul(Port) < 1 || std::stoul(Port) > 65535)
    return "the port " + Port + " is out of range (1 to 65535)";
  Result.Port = static_cast<unsigned>(std::stoul(Port));
  Address = Result;
  return std::string();
}

std::string SecondsText(DWORD Milliseconds) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%g", Milliseconds / 1000.0);
  return Text;
}

}  // namespace platform
