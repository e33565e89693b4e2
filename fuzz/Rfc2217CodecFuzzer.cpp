// The Telnet decoder and the option negotiation on anything a server could send. The first
// bytes choose where the stream is cut, so that every split is tried; besides not crashing the
// decoder must give the same data and events however the stream is cut, never more data than
// it was given, and data that encodes and decodes back to itself; the negotiation must not
// answer a WONT or DONT repeated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/devices/Rfc2217Codec.h"

using namespace platform::rfc2217;

namespace {

struct TResult {
  std::string Data;
  std::vector<std::string> Events;
  std::string Answers;
};

// An event with its place in the whole stream, so that two splits compare.
std::string Key(const TTelnetEvent& E, std::size_t Before) {
  std::string K = std::to_string(Before + E.At) + ":" + std::to_string(E.Kind) + ":" +
                  std::to_string(E.Verb) + ":" + std::to_string(E.Option) + ":" +
                  std::to_string(E.Command) + ":";
  K.append(E.Value.begin(), E.Value.end());
  return K;
}

TResult Run(const std::uint8_t* Data, std::size_t Size, const std::uint8_t* Cuts,
            std::size_t CutCount) {
  TTelnetDecoder Decoder;
  TTelnetNegotiation Negotiation;
  TResult R;
  R.Answers = Negotiation.Start();
  std::size_t From = 0;
  for (std::size_t C = 0; From < Size; ++C) {
    // A cut byte gives the next piece's length (0: the rest); with no cuts left, the rest.
    std::size_t Length = C < CutCount ? Cuts[C] : 0;
    if (Length == 0 || Length > Size - From) Length = Size - From;
    std::vector<std::uint8_t> Piece(Data + From, Data + From + Length);
    const std::size_t Before = R.Data.size();
    const std::size_t N = Decoder.Feed(Piece.data(), Piece.size());
    if (N > Length) std::abort();
    R.Data.append(Piece.begin(), Piece.begin() + N);
    for (const TTelnetEvent& E : Decoder.Events()) {
      if (E.At > N) std::abort();
      if (E.Value.size() > TTelnetDecoder::MaxSubnegotiation + 1) std::abort();
      R.Events.push_back(Key(E, Before));
      if (E.Kind == TTelnetEvent::ekOption) {
        const std::string Answer = Negotiation.Receive(E.Verb, E.Option);
        if (Answer.size() > 3) std::abort();
        // After a WONT or DONT the option is off: the same again must get no answer, or two
        // peers could answer each other for ever.
        if ((E.Verb == WONT || E.Verb == DONT) && !Negotiation.Receive(E.Verb, E.Option).empty())
          std::abort();
        R.Answers += Answer;
      }
    }
    if (Decoder.Held() > TTelnetDecoder::MaxSubnegotiation + 1) std::abort();
    From += Length;
  }
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  // First byte: how many cut bytes follow (at most 15); then the cuts; then the stream.
  const std::size_t CutCount = std::min<std::size_t>(Data[0] & 0x0F, Size - 1);
  const std::uint8_t* Cuts = Data + 1;
  const std::uint8_t* Stream = Data + 1 + CutCount;
  const std::size_t StreamSize = Size - 1 - CutCount;

  const TResult Split = Run(Stream, StreamSize, Cuts, CutCount);
  const TResult Whole = Run(Stream, StreamSize, nullptr, 0);
  if (Split.Data != Whole.Data || Split.Events != Whole.Events || Split.Answers != Whole.Answers)
    std::abort();
  if (Whole.Data.size() > StreamSize) std::abort();

  // The data, sent back as a client would, decodes to itself with nothing else in it.
  std::string Wire;
  EncodeTelnetData(Whole.Data.data(), Whole.Data.size(), Wire);
  std::vector<std::uint8_t> Again(Wire.begin(), Wire.end());
  TTelnetDecoder Decoder;
  const std::size_t N = Decoder.Feed(Again.data(), Again.size());
  if (N != Whole.Data.size() || !Decoder.Events().empty() ||
      std::string(Again.begin(), Again.begin() + N) != Whole.Data)
    std::abort();
  return 0;
}
