// The mode string: what each setting changes in the DCB, and that anything wrong leaves the
// DCB exactly as it was.
#include <gtest/gtest.h>

#include <sstream>

#include "TestUtil.h"
#include "platform/Comm.h"

using namespace platform;

namespace {

// The four flow-control flags that a mode string clears unless it names them. NoFlow clears
// exactly these, and under Wine the WineKeepsFlow rows set them back from Base.
constexpr DWORD Flow = fOutX | fInX | fOutxCtsFlow | fOutxDsrFlow;

// Every flow-control flag on, so that the default "flow control off" shows.
DCB Base() {
  // Value-initialised, so XonLim, XoffLim and every field not set below start at zero; Show
  // compares those fields too.
  DCB D{};
  D.DCBlength = sizeof(DCB);
  D.BaudRate = 1200;
  // Every flag in Flow starts on, and DTR and RTS control start at ENABLE. They sit at the same
  // shifts, 4 and 12, that Dtr and Rts use, so a row that disables them, or sets handshake or
  // toggle, shows a change.
  D.Flags = fBinary | fParity | Flow | fDsrSensitivity | DWORD{DTR_CONTROL_ENABLE} << 4 |
            DWORD{RTS_CONTROL_ENABLE} << 12;
  // The base values are 1200 baud, 7 data bits, odd parity and one stop bit, so rows such as
  // DATA=8 or PARITY=E show up in the record. BAUD=12 expands to this same 1200, so that row
  // differs from Base only by the cleared flow flags.
  D.ByteSize = 7;
  D.Parity = ODDPARITY;
  D.StopBits = ONESTOPBIT;
  D.XonChar = 0x11;
  D.XoffChar = 0x13;
  return D;
}

// Renders every field the test compares on one line, with Flags in hex, so a failed EXPECT_EQ
// prints both records side by side. Fields not listed here take no part in the comparison.
std::string Show(const DCB& D) {
  std::ostringstream S;
  S << "baud " << D.BaudRate << " flags 0x" << std::hex << D.Flags << std::dec << " data "
    << int(D.ByteSize) << " parity " << int(D.Parity) << " stop " << int(D.StopBits) << " len "
    << D.DCBlength << " xon " << int(D.XonChar) << " xoff " << int(D.XoffChar) << " lims "
    << D.XonLim << "/" << D.XoffLim;
  return S.str();
}

// Expectation for rows that must leave the record exactly as Base built it; every refused row uses
// it.
void Same(DCB&) {}
void NoFlow(DCB& D) { D.Flags &= ~Flow; }
// Replaces the two-bit DTR field: it masks out fDtrControl, then ORs in the value shifted to bit
// 4. Rts does the same with fRtsControl at bit 12.
void Dtr(DCB& D, BYTE V) { D.Flags = (D.Flags & ~fDtrControl) | DWORD{V} << 4; }
void Rts(DCB& D, BYTE V) { D.Flags = (D.Flags & ~fRtsControl) | DWORD{V} << 12; }

// Where Wine's parser gives another outcome than the system's rules that the row states.
// The rules are those of the mode command, which Windows' parser follows; Wine's differs.
constexpr const char* WineKeepsFlow =
    "Wine keeps the flow control the string does not name";  // the rest of the row holds
// Covers the two-digit abbreviations 96, 19, 12, 15 and 11, which the rows expect to expand to
// 9600, 19200, 1200, 150 and 110.
constexpr const char* WineNoAbbreviations = "Wine reads the two-digit rates as they stand";
constexpr const char* WineBlankAfterPrefix =
    "Wine refuses a blank between the port prefix and named settings, and blanks alone";
constexpr const char* WineBarePort = "Wine refuses a port name without its colon";
constexpr const char* WineFlowNamed =
    "Wine keeps the flow control beside the kind the string names";
constexpr const char* WineParityFlag = "Wine leaves fParity set for parity N";
constexpr const char* WineHandshakes =
    "Wine refuses HS and TG, and takes HSK and TGL without changing the line";
constexpr const char* WineShortPositional =
    "Wine refuses the positional form without all of baud, parity, data and stop bits";
constexpr const char* WineAnyRate = "Wine takes any rate, 0 and overflowing ones too";

// One mode string, whether BuildCommDCBA must return true for it, and how the record must look
// afterwards. Expect is applied to a fresh Base to build that record.
struct TModeCase {
  const char* Def;
  bool Accepted;
  void (*Expect)(DCB&);  // how the base record changes; refused strings change nothing
  // Must point at one of the constants above, because the test compares this pointer with
  // WineKeepsFlow and does not compare the text.
  const char* Wine = nullptr;  // why Wine's outcome differs, if it does
};

// Lets gtest name a failing parameter by its quoted mode string.
void PrintTo(const TModeCase& C, std::ostream* Out) { *Out << '"' << C.Def << '"'; }

// In the refused rows, BuildCommDCBA must change nothing, even where an earlier setting in the
// string is good, as in "BAUD=9600 junk" or "COM1: 9600,n,8,1 XON=ON".
const TModeCase ModeCases[] = {
    // Nothing to set: accepted, nothing changes, not even the flow-control default.
    {"", true, Same},
    {"  \t ", true, Same, WineBlankAfterPrefix},
    {"COM1:", true, Same},
    {"com12:  ", true, Same},
    {"COM3", true, Same, WineBarePort},
    // Named settings, prefix or not, in any case and spacing.
    {"COM2: BAUD=9600", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }, WineBlankAfterPrefix},
    {"COM1 9600", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }, WineShortPositional},
    {"COM12:baud=4800", true, [](DCB& D) { D.BaudRate = 4800; NoFlow(D); }, WineKeepsFlow},
    {"  com2:  Parity=E   DATA=8  ", true,
     [](DCB& D) { D.Parity = EVENPARITY; D.ByteSize = 8; NoFlow(D); }, WineBlankAfterPrefix},
    {"BAUD=250000", true, [](DCB& D) { D.BaudRate = 250000; NoFlow(D); }, WineKeepsFlow},
    {"BAUD=96", true, [](DCB& D) { D.BaudRate = 9600; NoFlow(D); }, WineNoAbbreviations},
    {"BAUD=19", true, [](DCB& D) { D.BaudRate = 19200; NoFlow(D); }, WineNoAbbreviations},
    {"BAUD=12", true, [](DCB& D) { D.BaudRate = 1200; NoFlow(D); }, WineNoAbbreviations},
    {"BAUD=15", true, [](DCB& D) { D.BaudRate = 150; NoFlow(D); }, WineNoAbbreviations},
    {"BAUD=50", true, [](DCB& D) { D.BaudRate = 50; NoFlow(D); }, WineKeepsFlow},
    // 110 baud brings two stop bits, unless STOP says otherwise (in either order).
    {"BAUD=11", true, [](DCB& D) { D.BaudRate = 110; D.StopBits = TWOSTOPBITS; NoFlow(D); }, WineNoAbbreviations},
    {"BAUD=110", true, [](DCB& D) { D.BaudRate = 110; D.StopBits = TWOSTOPBITS; NoFlow(D); }, WineKeepsFlow},
    {"STOP=1 BAUD=110", true, [](DCB& D) { D.BaudRate = 110; NoFlow(D); }, WineKeepsFlow},
    {"PARITY=n", true, [](DCB& D) { D.Parity = NOPARITY; D.Flags &= ~fParity; NoFlow(D); }, WineParityFlag},
    {"PARITY=M", true, [](DCB& D) { D.Parity = MARKPARITY; NoFlow(D); }, WineKeepsFlow},
    {"PARITY=s", true, [](DCB& D) { D.Parity = SPACEPARITY; NoFlow(D); }, WineKeepsFlow},
    {"DATA=5", true, [](DCB& D) { D.ByteSize = 5; NoFlow(D); }, WineKeepsFlow},
    {"STOP=1.5", true, [](DCB& D) { D.StopBits = ONE5STOPBITS; NoFlow(D); }, WineKeepsFlow},
    {"STOP=2", true, [](DCB& D) { D.StopBits = TWOSTOPBITS; NoFlow(D); }, WineKeepsFlow},
    {"TO=ON", true, NoFlow, WineKeepsFlow},
    {"XON=ON", true, [](DCB& D) { D.Flags &= ~(fOutxCtsFlow | fOutxDsrFlow); }, WineFlowNamed},
    {"OCTS=ON ODSR=on", true, [](DCB& D) { D.Flags &= ~(fOutX | fInX); }, WineFlowNamed},
    {"OCTS=OFF", true, NoFlow, WineFlowNamed},
    {"IDSR=OFF", true, [](DCB& D) { D.Flags &= ~fDsrSensitivity; NoFlow(D); }, WineKeepsFlow},
    {"DTR=OFF", true, [](DCB& D) { Dtr(D, DTR_CONTROL_DISABLE); NoFlow(D); }, WineKeepsFlow},
    {"DTR=HS", true, [](DCB& D) { Dtr(D, DTR_CONTROL_HANDSHAKE); NoFlow(D); }, WineHandshakes},
    {"dtr=hsk", true, [](DCB& D) { Dtr(D, DTR_CONTROL_HANDSHAKE); NoFlow(D); }, WineHandshakes},
    {"RTS=OFF", true, [](DCB& D) { Rts(D, RTS_CONTROL_DISABLE); NoFlow(D); }, WineKeepsFlow},
    {"RTS=HS", true, [](DCB& D) { Rts(D, RTS_CONTROL_HANDSHAKE); NoFlow(D); }, WineHandshakes},
    {"RTS=TG", true, [](DCB& D) { Rts(D, RTS_CONTROL_TOGGLE); NoFlow(D); }, WineHandshakes},
    {"rts=tgl", true, [](DCB& D) { Rts(D, RTS_CONTROL_TOGGLE); NoFlow(D); }, WineHandshakes},
    {"BAUD=9600 BAUD=4800", true, [](DCB& D) { D.BaudRate = 4800; NoFlow(D); }, WineKeepsFlow},
    // The positional form, with its flow suffixes.
    {"COM1: 9600,n,8,1", true,
     [](DCB& D) {
       // Parity N also clears fParity, which Base sets; under Wine the flag stays set, hence
       // WineParityFlag.
       D.BaudRate = 9600; D.Parity = NOPARITY; D.Flags &= ~fParity; D.ByteSize = 8; NoFlow(D);
     }, WineParityFlag},
    {"96,E", true, [](DCB& D) { D.BaudRate = 9600; D.Parity = EVENPARITY; NoFlow(D); }, WineShortPositional},
    {"110,n,8", true,
     [](DCB& D) {
       // The stop bits go unnamed in "110,n,8", so the 110 baud rate brings two stop bits.
       // ByteSize goes from the base's 7 to 8.
       D.BaudRate = 110; D.Parity = NOPARITY; D.Flags &= ~fParity; D.ByteSize = 8;
       D.StopBits = TWOSTOPBITS; NoFlow(D);
     }, WineShortPositional},
    {"19200, e, 7, 2, x", true,
     [](DCB& D) {
       // The x suffix keeps XON/XOFF and clears only the CTS and DSR flow flags. No ByteSize line
       // is needed, since 7 data bits is already the base's value.
       D.BaudRate = 19200; D.Parity = EVENPARITY; D.StopBits = TWOSTOPBITS;
       D.Flags &= ~(fOutxCtsFlow | fOutxDsrFlow);
     }},
    {"9600,n,8,1,p", true,
     [](DCB& D) {
       // The p suffix clears the XON/XOFF flags and puts DTR and RTS into handshake, while the CTS
       // and DSR flow flags stay set.
       D.BaudRate = 9600; D.Parity = NOPARITY; D.Flags &= ~(fParity | fOutX | fInX); D.ByteSize = 8;
       Dtr(D, DTR_CONTROL_HANDSHAKE); Rts(D, RTS_CONTROL_HANDSHAKE);
     }, WineParityFlag},
    // Refused as a whole, even where a good setting comes first.
    {"BAUD=96OO", false, Same},
    {"BAUD=0", false, Same, WineAnyRate},
    {"BAUD=", false, Same},
    {"BAUD=-9600", false, Same},
    {"BAUD=+9600", false, Same},
    {"BAUD=4294967296", false, Same, WineAnyRate},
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
  // Skipped under Wine for every row whose outcome differs there, except WineKeepsFlow rows. Those
  // rows still run, with their expectation adjusted below.
  if (C.Wine && C.Wine != WineKeepsFlow && UnderWine()) GTEST_SKIP() << C.Wine;
  DCB Expected = Base();
  C.Expect(Expected);
  // Under Wine, a WineKeepsFlow row expects the base's flow flags back, and Base has all of them
  // on. All other fields of the row are still checked.
  if (C.Wine == WineKeepsFlow && UnderWine()) Expected.Flags |= Base().Flags & Flow;
  // Got starts from the same Base as Expected, so for a refused row the check below holds only if
  // BuildCommDCBA left every compared field untouched.
  DCB Got = Base();
  EXPECT_EQ(BuildCommDCBA(C.Def, &Got), C.Accepted) << '"' << C.Def << '"';
  // Compares the rendered records rather than the structs, so only the fields Show lists count,
  // and a mismatch prints both in full.
  EXPECT_EQ(Show(Got), Show(Expected)) << '"' << C.Def << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, ModeStringTest, testing::ValuesIn(ModeCases));

}  // namespace
