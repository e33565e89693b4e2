#include "ComTest/Sender.h"

#include <algorithm>

#include "ComPort/ComPort.h"
#include "ComTest/ReadingThread.h"
#include "ComTest/SysUtils.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/Prbs.h"

using namespace platform;

TSender::TSender(TComPort& Port, TExpectedData* Expected, const TSendControl& Control,
                 DWORD LastBytes)
    : FPort(Port), FExpected(Expected), FControl(Control), FLastBytes(LastBytes) {}

bool TSender::MustStop() const {
  return FControl.StopAsked() || FControl.ReceiverTerminated() || FControl.ReceiverFailed() ||
         FControl.TimeUp();
}

bool TSender::CutShort() const {
  return FControl.ReceiverFailed() || FControl.OutputClosed() || FControl.TimeUp();
}

void TSender::SendConsole() {
  const HANDLE Input = GetStdHandle(STD_INPUT_HANDLE);
  SetConsoleMode(Input, ENABLE_PROCESSED_INPUT);
  while (!MustStop()) {
    // A quiet keyboard must not keep the test from ending when the receiver failed.
    if (!WaitForStdInput(100)) continue;
    DWORD Got = 0;
    Win32Check(ReadFile(Input, FTxBuf.data(), 256, &Got, nullptr));
    if (Got == 0) break;
    SendChunk(Got);
  }
  RestoreConsole();
  FinishSending();
}

void TSender::SendFill(std::uint8_t Value, std::int64_t Count) {
  std::fill(FTxBuf.begin(), FTxBuf.end(), Value);
  SendLoop(256, Count);
}

void TSender::SendRange(std::uint8_t First, std::uint8_t Last, std::int64_t Count) {
  if (Last < First) throw Exception(Format("Invalid range: %d,%d\r\n", First, Last));
  for (unsigned K = 0; K <= static_cast<unsigned>(Last - First); ++K)
    FTxBuf[K] = static_cast<std::uint8_t>(First + K);
  SendLoop(Last - First + 1u, Count);
}

void TSender::SendPrbs(int Order, std::int64_t Count) {
  TPrbsGenerator Generator(Order, FPort.FDCB.ByteSize);
  const unsigned Chunk = ChunkSize(256);
  FTxBuf.resize(std::max<std::size_t>(FTxBuf.size(), Chunk));
  const bool Unlimited = Count <= 0;
  while (Unlimited ? !FControl.StopAsked() && !CutShort() : Count > 0 && !CutShort()) {
    unsigned N = Chunk;
    if (!Unlimited && N > Count) N = static_cast<unsigned>(Count);
    Generator.Fill(FTxBuf.data(), N);
    SendChunk(N);
    if (!Unlimited) Count -= N;
  }
  FinishSending();
}

unsigned TSender::ChunkSize(unsigned Size) const {
  // Where the program switches RTS around each write or gates each byte on CTS, a write's
  // edges are part of the test. Elsewhere a write takes as many whole periods as the port's
  // transmit queue holds: the system calls per byte are what limits a fast line.
  if (FPort.FSoftRTS || FPort.FCtsPerByte) return Size;
  const unsigned Queue =
      std::clamp<unsigned>(FPort.FCommProp.dwCurrentTxQueue, Size, TReadingThread::ReadSize);
  return std::max(Size, Queue / Size * Size);
}

void TSender::SendLoop(unsigned Size, std::int64_t Count) {
  const unsigned Chunk = ChunkSize(Size);
  FTxBuf.resize(std::max<std::size_t>(FTxBuf.size(), Chunk));
  for (unsigned K = Size; K < Chunk; ++K) FTxBuf[K] = FTxBuf[K - Size];
  const bool Unlimited = Count <= 0;
  // A limited send runs until its bytes are out, unless CutShort says otherwise.
  while (Unlimited ? !FControl.StopAsked() && !CutShort() : Count > 0 && !CutShort()) {
    unsigned N = Chunk;
    if (!Unlimited && N > Count) N = static_cast<unsigned>(Count);
    SendChunk(N);
    if (!Unlimited) Count -= N;
    // No yield between chunks: the port's write blocks while its queue is full, which paces
    // this loop, and the scheduler gives the receiver its own core or its turn. A yield here
    // and in SendChunk cost a system call, and often a context switch, per chunk.
  }
  FinishSending();
}

void TSender::FinishSending() {
  // The expected data ends here: the receiver's look-ahead need not wait for more.
  if (FExpected) FExpected->End();
  if (FControl.ReceiverFailed() || FControl.OutputClosed()) return;  // nothing is waited for
  FPort.Drain();  // the grace time counts from the last bit on the line
  Sleep(FLastBytes);
}

void TSender::SetBreaks(unsigned Ms, double EverySeconds) {
  FBreakMs = Ms;
  FBreakEvery = EverySeconds;
}

void TSender::BreakIfDue() {
  if (FBreakMs == 0) return;
  const auto Now = std::chrono::steady_clock::now();
  if (FBreaksSent > 0 && (FBreakEvery <= 0 ||
                          std::chrono::duration<double>(Now - FLastBreak).count() < FBreakEvery))
    return;
  FPort.Drain();
  FPort.SetBreak(true);
  Sleep(FBreakMs);
  FPort.SetBreak(false);
  ++FBreaksSent;
  FLastBreak = std::chrono::steady_clock::now();
}

void TSender::SendChunk(unsigned N) {
  BreakIfDue();
  // Published first, so that no byte can come back before the receiver knows what it should be.
  if (FExpected) FExpected->Publish(FTxBuf.data(), N);
  FPort.Write(FTxBuf.data(), N);
  FSent += N;
  DWORD Count = 0;
  FPort.WaitWrite(Count, true);
}
