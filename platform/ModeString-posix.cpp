// The mode string that configures a port: "[COMn:] NAME=value ..." or "[COMn:] baud,p,d,s[,x|p]".
#include <string>
#include <vector>

#include "platform/Comm.h"
#include "platform/Text.h"

namespace platform {

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

/// A decimal number above 0 that fits 32 bits; nothing else in S.
bool ParsePositive(const std::string& S, DWORD& Value) {
  if (S.empty() || S.size() > 10) return false;
  unsigned long long N = 0;
  for (char C : S) {
    if (!IsDigit(C)) return false;
    N = N * 10 + static_cast<unsigned>(C - '0');
  }
  if (N == 0 || N > 0xFFFFFFFFull) return false;
  Value = static_cast<DWORD>(N);
  return true;
}

bool ParseBaud(const std::string& S, DWORD& Baud) {
  // The mode command's two-digit abbreviations of the classic rates.
  static const struct {
    const char* Short;
    DWORD Baud;
  } Abbreviations[] = {{"11", 110},   {"15", 150},   {"30", 300},   {"60", 600},   {"12", 1200},
                       {"24", 2400},  {"48", 4800},  {"96", 9600},  {"19", 19200}};
  for (const auto& A : Abbreviations)
    if (S == A.Short) {
      Baud = A.Baud;
      return true;
    }
  return ParsePositive(S, Baud);
}

bool ParseParity(const std::string& S, BYTE& Parity) {
  static const char Letters[] = "NOEMS";  // in the order of the parity values
  if (S.size() != 1) return false;
  for (BYTE I = 0; I < 5; ++I)
    if (S[0] == Letters[I]) {
      Parity = I;
      return true;
    }
  return false;
}

bool ParseDataBits(const std::string& S, BYTE& Bits) {
  if (S.size() != 1 || S[0] < '5' || S[0] > '8') return false;
  Bits = static_cast<BYTE>(S[0] - '0');
  return true;
}

bool ParseStopBits(const std::string& S, BYTE& Stop) {
  if (S == "1") Stop = ONESTOPBIT;
  else if (S == "1.5") Stop = ONE5STOPBITS;
  else if (S == "2") Stop = TWOSTOPBITS;
  else return false;
  return true;
}

bool ParseOnOff(const std::string& S, bool& On) {
  if (S == "ON") On = true;
  else if (S == "OFF") On = false;
  else return false;
  return true;
}

/// Settings collected from a string, applied only when the whole string parsed.
class TModeParser {
public:
  explicit TModeParser(const DCB& Dcb) : FDcb(Dcb) {}

  bool ParseNamed(const std::vector<std::string>& Settings);
  bool ParsePositional(const std::string& Text);
  /// The rules every non-empty string follows; then the result.
  const DCB& Finish();

private:
  void SetFlag(DWORD Mask, bool On) {
    FDcb.Flags = On ? FDcb.Flags | Mask : FDcb.Flags & ~Mask;
    FGivenFlow |= Mask;
  }
  void SetField(DWORD Mask, int Shift, BYTE Value) {
    FDcb.Flags = (FDcb.Flags & ~Mask) | (DWORD{Value} << Shift);
  }
  void SetParity(BYTE Parity) {
    FDcb.Parity = Parity;
    SetFlag(fParity, Parity != NOPARITY);
  }
  void SetStopBits(BYTE Stop) {
    FDcb.StopBits = Stop;
    FStopGiven = true;
  }
  bool ParseSetting(const std::string& Name, const std::string& Value);

  DCB FDcb;
  DWORD FGivenFlow = 0;  // flag bits the string set, exempt from the flow-control default
  bool FStopGiven = false;
};

bool TModeParser::ParseSetting(const std::string& Name, const std::string& Value) {
  bool On = false;
  BYTE B = 0;
  if (Name == "BAUD") return ParseBaud(Value, FDcb.BaudRate);
  if (Name == "PARITY") {
    if (!ParseParity(Value, B)) return false;
    SetParity(B);
    return true;
  }
  if (Name == "DATA") return ParseDataBits(Value, FDcb.ByteSize);
  if (Name == "STOP") {
    if (!ParseStopBits(Value, B)) return false;
    SetStopBits(B);
    return true;
  }
  if (Name == "TO") return ParseOnOff(Value, On);  // a time-out setting: the DCB has none
  static const struct {
    const char* Name;
    DWORD Mask;
  } Switches[] = {{"XON", fOutX | fInX},
                  {"ODSR", fOutxDsrFlow},
                  {"OCTS", fOutxCtsFlow},
                  {"IDSR", fDsrSensitivity}};
  for (const auto& S : Switches)
    if (Name == S.Name) {
      if (!ParseOnOff(Value, On)) return false;
      SetFlag(S.Mask, On);
      return true;
    }
  if (Name == "DTR") {
    if (Value == "ON") B = DTR_CONTROL_ENABLE;
    else if (Value == "OFF") B = DTR_CONTROL_DISABLE;
    else if (Value == "HS" || Value == "HSK") B = DTR_CONTROL_HANDSHAKE;
    else return false;
    SetField(fDtrControl, 4, B);
    return true;
  }
  if (Name == "RTS") {
    if (Value == "ON") B = RTS_CONTROL_ENABLE;
    else if (Value == "OFF") B = RTS_CONTROL_DISABLE;
    else if (Value == "HS" || Value == "HSK") B = RTS_CONTROL_HANDSHAKE;
    else if (Value == "TG" || Value == "TGL") B = RTS_CONTROL_TOGGLE;
    else return false;
    SetField(fRtsControl, 12, B);
    return true;
  }
  return false;
}

bool TModeParser::ParseNamed(const std::vector<std::string>& Settings) {
  for (const std::string& S : Settings) {
    const std::size_t Eq = S.find('=');
    if (Eq == std::string::npos || !ParseSetting(S.substr(0, Eq), S.substr(Eq + 1)))
      return false;
  }
  return true;
}

// The older form "baud[,parity[,data[,stop[,x|p]]]]": x is XON/XOFF, p hardware handshake
// (CTS and DSR on output, DTR and RTS handshaking); without either, no flow control.
bool TModeParser::ParsePositional(const std::string& Text) {
  std::vector<std::string> Items;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Comma = Text.find(',', Start);
    Items.push_back(Trim(Text.substr(Start, Comma - Start)));
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  if (Items.size() > 5) return false;
  for (const std::string& Item : Items)
    if (Item.empty()) return false;
  BYTE B = 0;
  if (!ParseBaud(Items[0], FDcb.BaudRate)) return false;
  if (Items.size() > 1) {
    if (!ParseParity(Items[1], B)) return false;
    SetParity(B);
  }
  if (Items.size() > 2 && !ParseDataBits(Items[2], FDcb.ByteSize)) return false;
  if (Items.size() > 3) {
    if (!ParseStopBits(Items[3], B)) return false;
    SetStopBits(B);
  }
  if (Items.size() > 4) {
    if (Items[4] == "X") {
      SetFlag(fOutX | fInX, true);
    } else if (Items[4] == "P") {
      SetFlag(fOutxCtsFlow | fOutxDsrFlow, true);
      SetField(fDtrControl, 4, DTR_CONTROL_HANDSHAKE);
      SetField(fRtsControl, 12, RTS_CONTROL_HANDSHAKE);
    } else {
      return false;
    }
  }
  return true;
}

const DCB& TModeParser::Finish() {
  // As the mode command does: flow control is off unless asked for, and 110 baud sends two
  // stop bits unless told otherwise.
  const DWORD Flow = fOutX | fInX | fOutxCtsFlow | fOutxDsrFlow;
  FDcb.Flags &= ~(Flow & ~FGivenFlow);
  if (FDcb.BaudRate == 110 && !FStopGiven) FDcb.StopBits = TWOSTOPBITS;
  return FDcb;
}

/// Length of a "COMn" or "COMn:" prefix at the start of S, or 0: the name needs a digit here,
/// and a blank, a colon or the end after it.
std::size_t PrefixLength(const std::string& S) {
  const std::size_t I = ComNameLength(S);
  if (I <= 3) return 0;
  if (I < S.size() && S[I] == ':') return I + 1;
  return I == S.size() || IsBlank(S[I]) ? I : 0;
}

}  // namespace

BOOL BuildCommDCBA(const char* Def, DCB* Dcb) {
  if (!Def || !Dcb) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  // Blanks are codes 1 to 32 here: a C string holds no 0.
  std::string Text = Trim(UpperCase(Def));
  Text = Trim(Text.substr(PrefixLength(Text)));
  if (Text.empty()) return true;

  TModeParser Parser(*Dcb);
  bool Ok;
  if (Text.find('=') != std::string::npos) {
    std::vector<std::string> Settings;
    std::size_t I = 0;
    while (I < Text.size()) {
      std::size_t E = I;
      while (E < Text.size() && !IsBlank(Text[E])) ++E;
      Settings.push_back(Text.substr(I, E - I));
      while (E < Text.size() && IsBlank(Text[E])) ++E;
      I = E;
    }
    Ok = Parser.ParseNamed(Settings);
  } else {
    Ok = Parser.ParsePositional(Text);
  }
  if (!Ok) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  *Dcb = Parser.Finish();
  return true;
}

}  // namespace platform
