// The mode string: what each setting changes in the DCB, and that anything wrong leaves the
// DCB exactly as it was.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/Comm.h"

using namespace platform;

namespace {

constexpr DWORD Flow = fOutX | fInX | fOutxCtsFlow | fOutxDsrFlow;

// Every flow-control flag on, so that the default "flow control off" shows.
DCB Base() {
  DCB D{};
  D.DCBlength = sizeof(DCB);
  D.BaudRate = 1200;
  D.Flags = fBinary | fParity | Flow | fDsrSensitivity | DWORD{DTR_CONTROL_ENABLE} << 4 |
            DWORD{RTS_CONTROL_ENABLE} << 12;
  D.ByteSize = 7;
  D.Parity = ODDPARITY;
  D.StopBits = ONESTOPBIT;
  D.XonChar = 0x11;
  D.XoffChar = 0x13;
  return D;
}

std::string Show(const DCB& D) {
  std::ostringstream S;
  S << "baud " << D.BaudRate << " flags 0x" << std::hex << D.Flags << std::dec << " data "
    << int(D.ByteSize) << " parity " << int(D.Parity) << " stop " << int(D.StopBits) << " len "
    << D.DCBlength << " xon " << int(D.XonChar) << " xoff " << int(D.XoffChar) << " lims "
    << D.XonLim << "/" << D.XoffLim;
  return S.str();
}

void Same(DCB&) {}
void NoFlow(DCB& D) { D.Flags &= ~Flow; }
void Dtr(DCB& D, BYTE V) { D.Flags = (D.Flags & ~fDtrControl) | DWORD{V} << 4; }
void Rts(DCB& D, BYTE V) { D.Flags = (D.Flags & ~fRtsControl) | DWORD{V} << 12; }

struct TModeCase {
  const char* Def;
  bool Accepted;
  void (*Expect)(DCB&);  // how the base record changes; refused strings change nothing
};

void PrintTo(const TModeCase& C, std::ostream* Out) { *Out << '"' << C.Def << '"'; }

const TModeCase ModeCases[] = {
    // Nothing to set: accepted, nothing changes, not even the flow-control default.
    {"", true, Same},
    {"  \t ", true, Same},
    {"COM1:", true, Same},
    {"com12:  ", true, Same},
    {"COM3", true, Same},
    // Named settings, prefix or not, in any case and spacing.
    {"COM2: BAUD=9600", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }},
    {"COM1 9600", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }},
    {"COM12:baud=4800", true, [](DCB& D) { D.BaudRate = 4800; NoFlow(D); }},
    {"  com2:  Parity=E   DATA=8  ", true,
     [](DCB& D) { D.Parity = EVENPARITY; D.ByteSize = 8; NoFlow(D); }},
    {"BAUD=250000", true, [](DCB& D) { D.BaudRate = 250000; NoFlow(D); }},
    {"BAUD=96", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }},
    {"BAUD=19", true, [](DCB& D) { D.BaudRate = 19200; NoFlow(D); }},
    {"BAUD=12", true, [](DCB& D) { D.BaudRate = 1200; NoFlow(D); }},
    {"BAUD=15", true, [](DCB& D) { D.BaudRate = 150; NoFlow(D); }},
    {"BAUD=50", true, [](DCB& D) { D.BaudRate = 50; NoFlow(D); }},
    // 110 baud brings two stop bits, unless STOP says otherwise (in either order).
    {"BAUD=11", true, [](DCB& D) { D.BaudRate = 110; D.StopBits = TWOSTOPBITS; NoFlow(D); }},
    {"BAUD=110", true, [](DCB& D) { D.BaudRate = 110; D.StopBits = TWOSTOPBITS; NoFlow(D); }},
    {"STOP=1 BAUD=110", true, [](DCB& D) { D.BaudRate = 110; NoFlow(D); }},
    {"PARITY=n", true, [](DCB& D) { D.Parity = NOPARITY; D.Flags &= ~fParity; NoFlow(D); }},
    {"PARITY=M", true, [](DCB& D) { D.Parity = MARKPARITY; NoFlow(D); }},
    {"PARITY=s", true, [](DCB& D) { D.Parity = SPACEPARITY; NoFlow(D); }},
    {"DATA=5", true, [](DCB& D) { D.ByteSize = 5; NoFlow(D); }},
    {"STOP=1.5", true, [](DCB& D) { D.StopBits = ONE5STOPBITS; NoFlow(D); }},
    {"STOP=2", true, [](DCB& D) { D.StopBits = TWOSTOPBITS; NoFlow(D); }},
    {"TO=ON", true, NoFlow},
    {"XON=ON", true, [](DCB& D) { D.Flags &= ~(fOutxCtsFlow | fOutxDsrFlow); }},
    {"OCTS=ON ODSR=on", true, [](DCB& D) { D.Flags &= ~(fOutX | fInX); }},
    {"OCTS=OFF", true, NoFlow},
    {"IDSR=OFF", true, [](DCB& D) { D.Flags &= ~fDsrSensitivity; NoFlow(D); }},
    {"DTR=OFF", true, [](DCB& D) { Dtr(D, DTR_CONTROL_DISABLE); NoFlow(D); }},
    {"DTR=HS", true, [](DCB& D) { Dtr(D, DTR_CONTROL_HANDSHAKE); NoFlow(D); }},
    {"dtr=hsk", true, [](DCB& D) { Dtr(D, DTR_CONTROL_HANDSHAKE); NoFlow(D); }},
    {"RTS=OFF", true, [](DCB& D) { Rts(D, RTS_CONTROL_DISABLE); NoFlow(D); }},
    {"RTS=HS", true, [](DCB& D) { Rts(D, RTS_CONTROL_HANDSHAKE); NoFlow(D); }},
    {"RTS=TG", true, [](DCB& D) { Rts(D, RTS_CONTROL_TOGGLE); NoFlow(D); }},
    {"rts=tgl", true, [](DCB& D) { Rts(D, RTS_CONTROL_TOGGLE); NoFlow(D); }},
    {"BAUD=9600 BAUD=4800", true, [](DCB& D) { D.BaudRate = 4800; NoFlow(D); }},
    // The positional form, with its flow suffixes.
    {"COM1: 9600,n,8,1", true,
     [](DCB& D) {
       D.BaudRate = 9600; D.Parity = NOPARITY; D.Flags &= ~fParity; D.ByteSize = 8; NoFlow(D);
     }},
    {"96,E", true, [](DCB& D) { D.BaudRate = 9600; D.Parity = EVENPARITY; NoFlow(D); }},
    {"110,n,8", true,
     [](DCB& D) {
       D.BaudRate = 110; D.Parity = NOPARITY; D.Flags &= ~fParity; D.ByteSize = 8;
       D.StopBits = TWOSTOPBITS; NoFlow(D);
     }},
    {"19200, e, 7, 2, x", true,
     [](DCB& D) {
       D.BaudRate = 19200; D.Parity = EVENPARITY; D.StopBits = TWOSTOPBITS;
       D.Flags &= ~(fOutxCtsFlow | fOutxDsrFlow);
     }},
    {"9600,n,8,1,p", true,
     [](DCB& D) {
       D.BaudRate = 9600; D.Parity = NOPARITY; D.Flags &= ~(fParity | fOutX | fInX); D.ByteSize = 8;
       Dtr(D, DTR_CONTROL_HANDSHAKE); Rts(D, RTS_CONTROL_HANDSHAKE);
     }},
    // Refused as a whole, even where a good setting comes first.
    {"BAUD=96OO", false, Same},
    {"BAUD=0", false, Same},
    {"BAUD=", false, Same},
    {"BAUD=-9600", false, Same},
    {"BAUD=+9600", false, Same},
    {"BAUD=4294967296", false, Same},
    {"PARITY=X", false, Same},
    {"PARITY=EVEN", false, Same},
    {"DATA=4", false, Same},
    {"DATA=9", false, Same},
    {"STOP=3", false, Same},
    {"STOP=1.50", false, Same},
    {"TO=YES", false, Same},
    {"XON=YES", false, Same},
    {"DTR=TG", false, Same},
    {"RTS=FRC", false, Same},
    {"SPEED=9600", false, Same},
    {"BAUD 9600", false, Same},
    {"BAUD==9600", false, Same},
    {"=9600", false, Same},
    {"BAUD=9600 junk", false, Same},
    {"BAUD=9600,PARITY=N", false, Same},
    {"DATA=7 COM2: PARITY=E", false, Same},
    {"COMX: BAUD=9600", false, Same},
    {"9600,n,8,1,q", false, Same},
    {"9600,,8,1", false, Same},
    {"9600,n,8,1,x,x", false, Same},
    {"96 00,n,8,1", false, Same},
    {"COM1: 9600,n,8,1 XON=ON", false, Same},
};

class ModeStringTest : public testing::TestWithParam<TModeCase> {};

TEST_P(ModeStringTest, ChangesWhatTheStringNames) {
  const TModeCase& C = GetParam();
  DCB Expected = Base();
  C.Expect(Expected);
  DCB Got = Base();
  EXPECT_EQ(BuildCommDCBA(C.Def, &Got), C.Accepted) << '"' << C.Def << '"';
  EXPECT_EQ(Show(Got), Show(Expected)) << '"' << C.Def << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, ModeStringTest, testing::ValuesIn(ModeCases));

}  // namespace
