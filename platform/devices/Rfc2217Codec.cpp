#include "platform/devices/Rfc2217Codec.h"

#include <cstring>

namespace platform::rfc2217 {

void EncodeTelnetData(const void* Data, std::size_t Count, std::string& Out) {
  const auto* Bytes = static_cast<const char*>(Data);
  Out.reserve(Out.size() + Count);
  // Runs without an IAC in one append each: byte by byte, this was most of a fast
  // connection's client time.
  for (const char* End = Bytes + Count; Bytes < End;) {
    const auto* Iac = static_cast<const char*>(std::memchr(Bytes, IAC, static_cast<std::size_t>(End - Bytes)));
    const char* RunEnd = Iac ? Iac + 1 : End;
    Out.append(Bytes, static_cast<std::size_t>(RunEnd - Bytes));
    if (Iac) Out.push_back(static_cast<char>(IAC));
    Bytes = RunEnd;
  }
}

void EncodeTelnetOption(std::uint8_t Verb, std::uint8_t Option, std::string& Out) {
  Out.push_back(static_cast<char>(IAC));
  Out.push_back(static_cast<char>(Verb));
  Out.push_back(static_cast<char>(Option));
}

void EncodeComPort(std::uint8_t Command, const std::uint8_t* Value, std::size_t Size,
                   std::string& Out) {
  Out.push_back(static_cast<char>(IAC));
  Out.push_back(static_cast<char>(SB));
  Out.push_back(static_cast<char>(OptComPort));
  // The command is doubled too: an IAC there would otherwise end the subnegotiation.
  EncodeTelnetData(&Command, 1, Out);
  EncodeTelnetData(Value, Size, Out);
  Out.push_back(static_cast<char>(IAC));
  Out.push_back(static_cast<char>(SE));
}

void EncodeComPort(std::uint8_t Command, std::uint8_t Value, std::string& Out) {
  EncodeComPort(Command, &Value, 1, Out);
}

void EncodeBaudRate(std::uint32_t Rate, std::string& Out) {
  const std::uint8_t Value[4] = {static_cast<std::uint8_t>(Rate >> 24),
                                 static_cast<std::uint8_t>(Rate >> 16),
                                 static_cast<std::uint8_t>(Rate >> 8),
                                 static_cast<std::uint8_t>(Rate)};
  EncodeComPort(cpSetBaudRate, Value, sizeof Value, Out);
}

std::uint32_t BaudRateOf(const std::vector<std::uint8_t>& Value) {
  if (Value.size() < 4) return 0;
  return std::uint32_t{Value[0]} << 24 | std::uint32_t{Value[1]} << 16 |
         std::uint32_t{Value[2]} << 8 | std::uint32_t{Value[3]};
}

// ---------------------------------------------------------------------------------------------

void TTelnetDecoder::FinishSubnegotiation(std::size_t At) {
  TTelnetEvent Event;
  Event.At = At;
  Event.Option = FSbOption;
  if (FSbOption == OptComPort && !FSbTooLong && !FSb.empty()) {
    Event.Kind = TTelnetEvent::ekComPort;
    const std::uint8_t Code = FSb.front();
    Event.Command = Code >= ServerOffset ? static_cast<std::uint8_t>(Code - ServerOffset) : Code;
    Event.Value.assign(FSb.begin() + 1, FSb.end());
  } else {
    Event.Kind = TTelnetEvent::ekSubOption;
    if (!FSbTooLong) Event.Value = FSb;
  }
  FEvents.push_back(std::move(Event));
  FSb.clear();
  FSbTooLong = false;
}

void TTelnetDecoder::KeepSubnegotiationByte(std::uint8_t Byte) {
  // The command byte and a value of MaxSubnegotiation bytes; the capacity is taken once, so a
  // server that never ends its subnegotiation costs no memory.
  if (FSb.size() > MaxSubnegotiation) {
    FSbTooLong = true;
    return;
  }
  FSb.push_back(Byte);
}

std::size_t TTelnetDecoder::Feed(std::uint8_t* Data, std::size_t Count) {
  FEvents.clear();
  std::size_t Out = 0;
  auto Event = [&](TTelnetEvent::TKind Kind, std::uint8_t Verb, std::uint8_t Option) {
    TTelnetEvent E;
    E.Kind = Kind;
    E.Verb = Verb;
    E.Option = Option;
    E.At = Out;
    FEvents.push_back(std::move(E));
  };
  for (std::size_t I = 0; I < Count; ++I) {
    if (FState == stData) {
      // The data up to the next IAC moves as one run.
      const auto* Iac = static_cast<const std::uint8_t*>(std::memchr(Data + I, IAC, Count - I));
      const std::size_t Run = (Iac ? static_cast<std::size_t>(Iac - Data) : Count) - I;
      if (Out != I) std::memmove(Data + Out, Data + I, Run);
      Out += Run;
      I += Run;
      if (!Iac) break;
    }
    const std::uint8_t B = Data[I];
    switch (FState) {
      case stData:
        if (B == IAC)
          FState = stIac;
        else
          Data[Out++] = B;
        break;
      case stSbIac:
        if (B == IAC) {
          KeepSubnegotiationByte(IAC);
          FState = stSbData;
          break;
        }
        FinishSubnegotiation(Out);
        if (B == SE) {
          FState = stData;
          break;
        }
        // A server that forgot its IAC SE: the subnegotiation ends here and the byte is the
        // command it introduces, so what follows is not swallowed as part of the value.
        [[fallthrough]];
      case stIac:
        if (B == IAC) {
          Data[Out++] = IAC;
          FState = stData;
        } else if (B >= WILL && B <= DONT) {
          FVerb = B;
          FState = stVerb;
        } else if (B == SB) {
          FState = stSb;
        } else {
          Event(TTelnetEvent::ekCommand, B, 0);  // an IAC SE without SB among them
          FState = stData;
        }
        break;
      case stVerb:
        Event(TTelnetEvent::ekOption, FVerb, B);
        FState = stData;
        break;
      case stSb:
        FSbOption = B;
        FSb.clear();
        FSb.reserve(MaxSubnegotiation + 1);
        FSbTooLong = false;
        FState = stSbData;
        break;
      case stSbData:
        if (B == IAC)
          FState = stSbIac;
        else
          KeepSubnegotiationByte(B);
        break;
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------------------------

bool TTelnetNegotiation::Wanted(std::uint8_t Option, bool OurSide) const {
  if (Option == OptBinary || Option == OptSuppressGoAhead) return true;
  return OurSide && Option == OptComPort;
}

std::string TTelnetNegotiation::Start() {
  std::string Out;
  if (FStarted) return Out;
  FStarted = true;
  auto Ask = [&](std::uint8_t Verb, std::uint8_t Option) {
    TQ& State = Verb == WILL ? FOptions[Option].Us : FOptions[Option].Him;
    if (State != qNo) return;  // the server was first
    State = qWantYes;
    EncodeTelnetOption(Verb, Option, Out);
  };
  Ask(WILL, OptBinary);
  Ask(DO, OptBinary);
  Ask(WILL, OptSuppressGoAhead);
  Ask(DO, OptSuppressGoAhead);
  Ask(WILL, OptComPort);
  return Out;
}

std::string TTelnetNegotiation::Receive(std::uint8_t Verb, std::uint8_t Option) {
  std::string Out;
  TOption& O = FOptions[Option];
  // WILL and WONT speak of the server's side, DO and DONT of ours; the answers mirror them.
  const bool OurSide = Verb == DO || Verb == DONT;
  if (!OurSide && Verb != WILL && Verb != WONT) return Out;
  TQ& State = OurSide ? O.Us : O.Him;
  const std::uint8_t Yes = OurSide ? WILL : DO, No = OurSide ? WONT : DONT;
  if (Verb == WILL || Verb == DO) {
    switch (State) {
      case qNo:
        if (Wanted(Option, OurSide)) {
          State = qYes;
          O.Refused = false;
          EncodeTelnetOption(Yes, Option, Out);
        } else {
          EncodeTelnetOption(No, Option, Out);
        }
        break;
      case qYes:
        break;
      case qWantNo:  // our refusal answered by an agreement: it stays off, as we said
        State = qNo;
        break;
      case qWantYes:
        State = qYes;
        O.Refused = false;
        break;
    }
  } else {
    switch (State) {
      case qNo:
        break;
      case qYes:
        State = qNo;
        EncodeTelnetOption(No, Option, Out);
        break;
      case qWantNo:
      case qWantYes:
        State = qNo;
        break;
    }
    if (Wanted(Option, OurSide)) O.Refused = true;
  }
  return Out;
}

bool TTelnetNegotiation::ComPortAgreed() const { return FOptions[OptComPort].Us == qYes; }

bool TTelnetNegotiation::ComPortRefused() const {
  return FOptions[OptComPort].Refused && FOptions[OptComPort].Us == qNo;
}

bool TTelnetNegotiation::Settled() const {
  for (const TOption& O : FOptions) {
    if (O.Us == qWantYes || O.Us == qWantNo || O.Him == qWantYes || O.Him == qWantNo)
      return false;
  }
  return true;
}

bool TTelnetNegotiation::AllAgreed() const {
  const TOption& Binary = FOptions[OptBinary];
  const TOption& Sga = FOptions[OptSuppressGoAhead];
  return Binary.Us == qYes && Binary.Him == qYes && Sga.Us == qYes && Sga.Him == qYes;
}

const char* ComPortCommandName(std::uint8_t Command) {
  static const char* const Names[] = {
      "SIGNATURE",         "SET-BAUDRATE",        "SET-DATASIZE",       "SET-PARITY",
      "SET-STOPSIZE",      "SET-CONTROL",         "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  return Command < sizeof Names / sizeof Names[0] ? Names[Command] : "?";
}

}  // namespace platform::rfc2217
