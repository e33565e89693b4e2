/*
 * The fake's device, as Open hands it out (TOpened). Each call first goes through Begin, which
 * runs the action set by Before, records an entry and fails the call with the error set by Fail. A
 * call that is not failed goes to Behind when there is one. Otherwise it works on the shared
 * TState under its lock: the line settings, the queued input and the sent bytes. The TFakeDevice
 * setters write that state under the same lock, and Log, Count, WriteSizes and Sent hand out
 * copies, so a test can read them after the port that owned the device is gone.
 */
#include "FakeDevice.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/Comm.h"
#include "platform/Platform.h"

using namespace platform;

class TFakeDevice::TOpened : public TCommDevice {
public:
  TOpened(std::shared_ptr<TState> State, std::unique_ptr<TCommDevice> Behind)
      : S(std::move(State)), FBehind(std::move(Behind)) {}

  bool GetLine(TLineSettings& Line) override {
    // Begin returns the error when the call is failed, and an engaged optional tests true, so the
    // call returns false with the last error already set.
    if (Begin(fcGetLine, "GetLine")) return false;
    if (FBehind) return FBehind->GetLine(Line);
    std::lock_guard<std::mutex> Guard(S->Lock);
    Line = S->Line;
    // Only what is reported goes through Rate: S->Line keeps the rate asked, so each GetLine
    // passes the asked rate to Rate afresh rather than feeding back its earlier answer.
    if (S->Rate) Line.BaudRate = S->Rate(S->Line.BaudRate);
    return true;
  }
  bool SetLine(const TLineSettings& Line) override {
    if (Begin(fcSetLine, "SetLine " + std::to_string(Line.BaudRate))) return false;
    if (FBehind) return FBehind->SetLine(Line);
    std::lock_guard<std::mutex> Guard(S->Lock);
    S->Line = Line;
    return true;
  }
  bool GetProperties(COMMPROP& Prop) override {
    if (Begin(fcGetProperties, "GetProperties")) return false;
    if (FBehind) return FBehind->GetProperties(Prop);
    Prop = COMMPROP{};
    // The structure is zeroed first, so every field but the two queue sizes reads 0.
    Prop.dwCurrentTxQueue = Prop.dwCurrentRxQueue = 4096;
    return true;
  }
  bool GetStatus(COMSTAT& Stat) override {
    if (Begin(fcGetStatus, "GetStatus")) return false;
    if (FBehind) return FBehind->GetStatus(Stat);
    std::lock_guard<std::mutex> Guard(S->Lock);
    // The in-queue count is the bytes Receive or Echo queued that no Read has taken yet, and the
    // out-queue is whatever SetOutQueue last gave.
    Stat = COMSTAT{0, static_cast<DWORD>(S->Input.size()), S->OutQueue};
    return true;
  }
  bool Purge(DWORD Flags) override {
    if (Begin(fcPurge, "Purge " + std::to_string(Flags))) return false;
    if (FBehind) return FBehind->Purge(Flags);
    std::lock_guard<std::mutex> Guard(S->Lock);
    // Only the receive side is dropped: a write is sent at once, so nothing waits on the send side
    // to be purged.
    if (Flags & PURGE_RXCLEAR) S->Input.clear();
    return true;
  }
  bool Escape(DWORD Func) override {
    const char* Name = Func == SETRTS ? "SETRTS" : Func == CLRRTS ? "CLRRTS" : Func == SETDTR ? "SETDTR"
                       : Func == CLRDTR ? "CLRDTR" : "?";
    if (Begin(fcEscape, std::string("Escape ") + Name)) return false;
    return FBehind ? FBehind->Escape(Func) : true;
  }
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    Got = 0;
    if (Begin(fcRead, "Read " + std::to_string(Count))) return false;
    if (FBehind) return FBehind->Read(Buffer, Count, Got);
    std::lock_guard<std::mutex> Guard(S->Lock);
    // copy takes at most Count bytes and fewer when less is queued: with "abcde" queued and Count
    // 3, Got is 3 and "de" stays. An empty queue gives Got 0 and still succeeds.
    Got = static_cast<DWORD>(S->Input.copy(static_cast<char*>(Buffer), Count));
    S->Input.erase(0, Got);
    return true;
  }
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    Written = 0;
    if (Begin(fcWrite, "Write " + std::to_string(Count))) return false;
    if (FBehind) return FBehind->Write(Buffer, Count, Written);
    std::lock_guard<std::mutex> Guard(S->Lock);
    const char* Bytes = static_cast<const char*>(Buffer);
    // The limit counts every byte in Sent from any device on the fake. With WriteLimit 10, Sent 8
    // and Count 5, Goes is 2 and the write fails. Later writes then send 0 bytes and fail, except
    // a write of 0 bytes, since 10 + 0 is not over 10.
    const bool Breaks = S->WritesLimited && S->Sent.size() + Count > S->WriteLimit;
    const DWORD Goes =
        Breaks ? static_cast<DWORD>(S->WriteLimit - std::min(S->WriteLimit, S->Sent.size())) : Count;
    // WriteSizes holds only the writes that succeeded, so a broken write adds its partial bytes to
    // Sent but no size.
    if (!Breaks) S->Sizes.push_back(Count);
    S->Sent.append(Bytes, Goes);
    if (S->Echo) {
      S->Input.append(Bytes, Goes);
      S->InputCame.notify_all();
    }
    Written = Goes;
    if (Breaks) {
      // This marks the last recorded entry failed, so Log ends it with " failed".
      S->Entries.back().Failed = true;
      SetLastError(S->WriteLimitError);
      return false;
    }
    return true;
  }
  bool SetEventMask(DWORD Mask) override {
    if (Begin(fcSetEventMask, "SetEventMask " + std::to_string(Mask))) return false;
    return FBehind ? FBehind->SetEventMask(Mask) : true;
  }
  bool WaitCtsChange() override {
    if (Begin(fcWaitCtsChange, "WaitCtsChange")) return false;
    return FBehind ? FBehind->WaitCtsChange() : true;
  }
  bool WaitInput(DWORD Milliseconds) override {
    if (Begin(fcWaitInput, "WaitInput " + std::to_string(Milliseconds))) return false;
    if (FBehind) return FBehind->WaitInput(Milliseconds);
    std::unique_lock<std::mutex> Guard(S->Lock);
    // Returns false when the time runs out with nothing queued. Returns true once input is queued
    // or this device was closed; a notify from another device on the same state fails the
    // predicate and the wait goes on.
    return S->InputCame.wait_for(Guard, std::chrono::milliseconds(Milliseconds),
                                 [this] { return !S->Input.empty() || FClosed; });
  }
  bool Drain() override {
    if (Begin(fcDrain, "Drain")) return false;
    return FBehind ? FBehind->Drain() : true;
  }
  bool GetLineErrors(TLineErrorCounts& Counts) override {
    if (Begin(fcGetLineErrors, "GetLineErrors")) return false;
    return FBehind ? FBehind->GetLineErrors(Counts) : TCommDevice::GetLineErrors(Counts);
  }
  bool GetModemLines(DWORD& Lines) override {
    if (Begin(fcGetModemLines, "GetModemLines")) return false;
    return FBehind ? FBehind->GetModemLines(Lines) : TCommDevice::GetModemLines(Lines);
  }
  bool SetInternalLoopback(bool On) override {
    if (Begin(fcSetInternalLoopback, std::string("SetInternalLoopback ") + (On ? "on" : "off")))
      return false;
    return FBehind ? FBehind->SetInternalLoopback(On) : TCommDevice::SetInternalLoopback(On);
  }
  bool HasModemLines() override {
    if (Begin(fcHasModemLines, "HasModemLines")) return false;
    return FBehind ? FBehind->HasModemLines() : true;
  }
  void Close() override {
    // Begin's result is ignored here, so a failed Close is still recorded and the device still
    // closes.
    Begin(fcClose, "Close");
    if (FBehind) return FBehind->Close();
    std::lock_guard<std::mutex> Guard(S->Lock);
    FClosed = true;  // under the lock: a WaitInput must not miss it
    S->InputCame.notify_all();
  }

private:
  /// Runs the call's action, records the call, and fails it when the test said so: the error
  /// then, else nothing (the call goes on).
  std::optional<DWORD> Begin(TFakeCall Call, std::string Text) {
    // The action is copied out under the lock and run without it. It may then call the fake's
    // setters, which take the lock, or block to hold the call up without stalling other threads.
    std::function<void()> Action;
    {
      std::lock_guard<std::mutex> Guard(S->Lock);
      if (const auto It = S->Actions.find(Call); It != S->Actions.end()) Action = It->second;
    }
    if (Action) Action();
    std::lock_guard<std::mutex> Guard(S->Lock);
    const auto It = S->Errors.find(Call);
    // An error of 0 counts as no failure, which is how Fail(Call, 0) lets the call succeed again.
    const DWORD Error = It == S->Errors.end() ? 0 : It->second;
    S->Entries.push_back({Call, std::move(Text), Error != 0});
    if (Error == 0) return std::nullopt;
    SetLastError(Error);
    return Error;
  }

  std::shared_ptr<TState> S;
  std::unique_ptr<TCommDevice> FBehind;
  bool FClosed = false;  // S->Lock held
};

std::unique_ptr<TCommDevice> TFakeDevice::Open(std::unique_ptr<TCommDevice> Behind) const {
  // Every opened device shares FState, so all of them record into one log and read one input
  // queue.
  return std::make_unique<TOpened>(FState, std::move(Behind));
}

void TFakeDevice::Fail(TFakeCall Call, DWORD Error) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  // One error per kind of call: a later Fail for the same kind replaces it.
  FState->Errors[Call] = Error;
}

void TFakeDevice::FailWritesAfter(DWORD Bytes, DWORD Error) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->WritesLimited = true;
  FState->WriteLimit = Bytes;
  FState->WriteLimitError = Error;
}

void TFakeDevice::Before(TFakeCall Call, std::function<void()> Action) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  // One action per kind of call: a later Before replaces the earlier one.
  FState->Actions[Call] = std::move(Action);
}

void TFakeDevice::RunsRate(std::function<DWORD(DWORD)> Rate) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->Rate = std::move(Rate);
}

void TFakeDevice::SetFoundLine(const TLineSettings& Line) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->Line = Line;
}

void TFakeDevice::Receive(const std::string& Bytes) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->Input += Bytes;
  // Wakes every device blocked in WaitInput so it can see the new bytes.
  FState->InputCame.notify_all();
}

void TFakeDevice::SetEcho(bool On) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->Echo = On;
}

void TFakeDevice::SetOutQueue(DWORD Bytes) {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  FState->OutQueue = Bytes;
}

std::vector<std::string> TFakeDevice::Log(std::initializer_list<TFakeCall> Of) const {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  std::vector<std::string> Lines;
  // Entries are kept in call order across all devices, and each one is kept only when its kind is
  // among those in Of.
  for (const TEntry& E : FState->Entries)
    if (std::find(Of.begin(), Of.end(), E.Call) != Of.end())
      Lines.push_back(E.Failed ? E.Text + " failed" : E.Text);
  return Lines;
}

int TFakeDevice::Count(TFakeCall Call) const {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  return static_cast<int>(std::count_if(FState->Entries.begin(), FState->Entries.end(),
                                        [Call](const TEntry& E) { return E.Call == Call; }));
}

std::vector<DWORD> TFakeDevice::WriteSizes() const {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  // A copy taken under the lock, so a test can read it while devices still write.
  return FState->Sizes;
}

std::string TFakeDevice::Sent() const {
  std::lock_guard<std::mutex> Guard(FState->Lock);
  return FState->Sent;
}
