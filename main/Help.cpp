#include "main/Help.h"

#include <sys/stat.h>

#include "ComTest/Catalogue.h"
#include "platform/devices/CommDevice.h"

namespace {

const char* const Keywords =
    "zavo tests a serial port: it sends test data, receives on a second thread what comes\n"
    "back, and reports the bytes sent, read and found wrong.\n"
    "\n"
    "Usage: zavo [DEVICE...] [TEST=name] [CFG=name] [SEND=b] [READ=] [COUNT=n] [ERR] [/DEF]\n"
    "            [STATS[=n]] [HEX] [REPORT=file] [TIME=s] [IDLE=s] [LATENCY[=n,...]]\n"
    "            [WAIT=s] [LOWLATENCY] [ECHO] [PAIR] [SWEEP=BAUD:list|FRAME:list]\n"
    "            [RS485[=before,after[,LOW]]] [port settings...]\n"
    "       zavo --list | --help | --version\n"
    "Arguments are upper-cased before they are read, all but a device path.\n"
    "\n"
    "What to do:\n"
    "  SEND=CON, no SEND  send what is typed or piped in\n"
    "  SEND=b             send the byte b over and over: 65, 0x41, $41, X41 or 'A\n"
    "  SEND=a,b           send the values a to b over and over\n"
    "  SEND=PRBSn         send the O.150 pseudo-random sequence PRBS7, 9, 15, 23 or 31; with ERR\n"
    "                     the receiver checks it on its own and reports bit errors, the BER\n"
    "                     and resyncs\n"
    "  READ=              send nothing, only receive\n"
    "  EXPECT=PRBSn|a,b   in a read test, check what arrives against that pattern, found in\n"
    "                     the stream itself: the other end of a link sends it\n"
    "  COUNT=n            the bytes to send (in a read test, to receive); 0: until Ctrl+C\n"
    "  TIME=s             end a send or read test after s seconds (2.5 too), as at its COUNT\n"
    "  IDLE=s             end a read test once nothing has arrived for s seconds\n"
    "  ERR                verify what comes back against what was sent: show lost stretches\n"
    "                     and wrong bytes (received on standard output, then the one\n"
    "                     expected); ERR=0 turns it off\n"
    "  TEST=name          process the catalogue's test section name in place of this argument\n"
    "  CFG=name           append the catalogue's configuration name (a port and settings)\n"
    "  STATS, STATS=n     a status line every n seconds (1) instead of the dots: rates, lost\n"
    "                     and wrong bytes, line errors; the report adds BYTES LOST, LINE\n"
    "                     ERRORS, DURATION, RATE and a warning when the rate is 5 % off\n"
    "  HEX                with ERR or EXPECT, each fault as a line with its offset, bytes in\n"
    "                     hex (a PRBS's resyncs and bit errors too)\n"
    "  REPORT=file        write a JSON result to file at the end (JUnit XML for a .xml file)\n"
    "  WIRES, WIRES=LOOP  instead of a data test, switch DTR and RTS, watch CTS, DSR, DCD and\n"
    "                     RI, send a few bytes, and say what the port is wired to; exit code\n"
    "                     0 for a full loop-back plug, 2 for another wiring\n"
    "  LATENCY            instead of a data test, time round trips through a loop-back, with\n"
    "                     frames of 1 byte\n"
    "  LATENCY=n,...      the same with frames of each size n (1 to 4096 bytes): COUNT of each\n"
    "                     (1000; 0: the sizes take turns until Ctrl+C or TIME), each sent when\n"
    "                     the one before is back, numbered so that a late echo is not taken\n"
    "                     for it; a frame not back whole within WAIT is lost, one back changed\n"
    "                     is wrong. The report: a histogram and the min, median, 90/99/99.9 %,\n"
    "                     max and mean in microseconds per size, the line's share, LATE BYTES\n"
    "                     (those that came while no frame awaited them) and the driver's\n"
    "                     latency timer; exit code 2 for a frame lost or wrong, late bytes or\n"
    "                     line errors\n"
    "  WAIT=s             with LATENCY, the seconds a frame gets to come back (1; at most 3600)\n"
    "  LOWLATENCY         set the driver's low-latency flag (ASYNC_LOW_LATENCY) for the run,\n"
    "                     read back and put back at the end; a driver without it stops the run\n"
    "                     (ftdi_sio lowers its latency timer to 1 ms for it)\n"
    "  RS485[=b,a[,LOW]]  the driver's RS-485 mode (TIOCSRS485) for the run: RTS switched on\n"
    "                     b ms before sending and off a ms after (0,0), or LOW: RTS low while\n"
    "                     sending; announced as the driver set it (drivers clamp the delays)\n"
    "                     and put back at the end; a driver without it stops the run. On a\n"
    "                     two-wire bus a transceiver that listens while it sends returns every\n"
    "                     byte sent: a verified run (SEND=0,255 ERR) then tests the bus.\n"
    "                     No RTS=FRC or WIRES, which would drive or read RTS beside the driver.\n"
    "                     With PAIR, the two ends of one bus: the first sends a frame, the\n"
    "                     other answers after a gap of 20 ms down to 0 in steps, 5 rounds\n"
    "                     each; TURNAROUND= gives the shortest gap with every answer whole\n"
    "  ECHO               the far end of a test: send back whatever arrives, COUNT bytes (0:\n"
    "                     until Ctrl+C or TIME); the report adds the echo's delay. Another\n"
    "                     zavo runs SEND=0,255 ERR, a PRBS or LATENCY from the near end.\n"
    "                     LATENCY and ECHO take no READ, WIRES, SEND=, EXPECT=, nor each other\n"
    "\n"
    "Several ports in one run (each device named runs the same test at the same time, each\n"
    "with its own sender and check; then a summary table, a row for each port):\n"
    "  PAIR               two devices joined by a null-modem cable: both send, and each\n"
    "                     receiver checks the other end's stream, a row for each direction;\n"
    "                     two plugs (loop, loop:OPT) are the ends of a simulated cable, each\n"
    "                     end's options acting on what it sends; WIRES PAIR checks the\n"
    "                     cable's lines. No READ, LATENCY or ECHO\n"
    "  SWEEP=BAUD:a,b,... the test at each rate in turn, on every port named; the summary's\n"
    "                     DRIVER column says what the driver did: taken, rounded to N,\n"
    "                     refused, and \", runs at N\" when the line runs another rate\n"
    "  SWEEP=BAUD:STANDARD\n"
    "                     the same at 300, 600, 1200 ... 115200, 230400, 460800, 500000 ...\n"
    "                     4000000 (23 rates)\n"
    "  SWEEP=FRAME:8N1,7E1,...\n"
    "                     the same at each frame: data bits 5 to 8, parity N, O, E, M or S,\n"
    "                     stop bits 1, 1.5 or 2 (5N1.5). SWEEP takes no WIRES or ECHO\n"
    "Several ports, PAIR and SWEEP send no console input (SEND=CON): name a byte, a range\n"
    "or a PRBS; several ports and PAIR need ERR (or EXPECT= in a read test) unless WIRES,\n"
    "LATENCY or ECHO, as their received data cannot share standard output. Exit code: 1 when\n"
    "any port in any step had an error, else 2 when any found a fault, else 0. Ctrl+C ends\n"
    "every port with its report, then the summary. REPORT= writes a format_version 2\n"
    "document holding each port's own result.\n"
    "\n"
    "The port:\n"
    "  /dev/...           the device to test, such as /dev/ttyUSB0 (zavo --list shows them);\n"
    "                     each device named (path, URL or loop) is a port of the run\n"
    "  URL                a network port, rfc2217://HOST:PORT or socket://HOST:PORT (below)\n"
    "  loop[:OPT]         the simulated loop-back plug, with the options of ZAVO_COMn (below)\n"
    "  /DEF               230400 baud, 8 data bits, no parity, 2 stop bits, CTS handshaking,\n"
    "                     DTR off, RTS toggled around each transmission\n"
    "  BAUD=b             the rate in bits per second; the driver's rate is read back and a\n"
    "                     rate it cannot run stops the test\n"
    "  PARITY=p           N, E, O, M or S: none, even, odd, mark or space\n"
    "  DATA=d             data bits, 5 to 8\n"
    "  STOP=s             stop bits, 1, 1.5 or 2\n"
    "  TO=on|off          taken for compatibility; changes nothing\n"
    "  XON=on|off         XON/XOFF flow control, both ways\n"
    "  ODSR=on|off        output waits for DSR (not on Linux, which has no DSR handshake)\n"
    "  OCTS=on|off        output waits for CTS (CTS handshaking)\n"
    "  OCTS=frc           each byte waits for a change of CTS, which something must make\n"
    "  DTR=on|off|hsk     DTR raised, lowered, or input handshake (on Linux: raised)\n"
    "  DTR=frc            DTR on; the receiver clears its input and lowers DTR at the start\n"
    "  RTS=on|off|hsk|tgl RTS raised, lowered, input handshake (on Linux: raised), or raised\n"
    "                     while sending (the driver's RS-485 mode where it has one)\n"
    "  RTS=frc            zavo raises RTS around each write and lowers it after the last bit\n"
    "  IDSR=on|off        in a configuration's CFG: input only while DSR is on (not on Linux)\n"
    "  INTLOOP            the UART's internal loop-back for the whole test, where the driver\n"
    "                     has one (not USB adapters, nor Windows)\n"
    "Settings are applied in the order given; a configuration's CFG value may start with the\n"
    "port's name (\"COM2: BAUD=9600 ...\"), so it comes before other settings. Settings the\n"
    "port refuses stop the run before anything is sent (exit code 1), with what the driver kept.\n"
    "With XON=on the bytes 11 and 13 (hex) are flow control: a test whose data holds them is\n"
    "warned of before it starts.\n"
    "\n"
    "Ports and devices:\n"
    "  A device path, a URL or loop names the port, whatever else does. Otherwise the port is\n"
    "  the COMn at the start of the settings, normally from a configuration, else COM1. COMn\n"
    "  opens the device that ZAVO_COMn names:\n"
    "  ZAVO_COMn=/dev/...    that tty, locked and exclusive, its settings put back at the end\n"
    "  ZAVO_COMn=loop[:OPT]  the simulated loop-back plug (options: nodelay, dead, lose=POS+LEN,\n"
    "                        flip=POS, frame=POS, parity=POS, drop=P, corrupt=P, seed=N,\n"
    "                        ctsclock=MS, queue=N, rate=BAUD, delay=US, jitter=US, nocts,\n"
    "                        nodsr, nodcd, ri, overrun)\n"
    "  ZAVO_COMn=URL         that network port\n";

bool Exists(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0;
}

}  // namespace

std::string HelpText() {
  std::string Text = Keywords;
  Text += "  ZAVO_COMn unset       COM1 is " + platform::DefaultCommDevicePath(1) + ", COM2 " +
          platform::DefaultCommDevicePath(2) + ", and so on; never the kernel's\n"
          "                        console, which only its path or ZAVO_COMn opens\n";
  Text +=
      "\n"
      "Network ports, named where a device path is or by ZAVO_COMn (their case kept):\n"
      "  rfc2217://HOST:PORT   a server's serial port through RFC 2217 (Telnet com port\n"
      "                        control, as ser2net's telnet(rfc2217)): the settings are sent to\n"
      "                        the server, and the announcement shows what it answered\n"
      "  socket://HOST:PORT    raw TCP, the bytes only: no settings are sent (the announcement\n"
      "                        says so); RTS=FRC, OCTS=FRC, DTR=FRC, WIRES and INTLOOP refused\n"
      "  HOST                  a name, an IPv4 address, or an IPv6 address in brackets ([::1])\n"
      "  ?timeout=SECONDS      after the port (5 by default): the wait to connect and for each\n"
      "                        answer of the server, and the silence after which the\n"
      "                        connection counts as lost\n";
  Text +=
      "\n"
      "The catalogue (an INI file of tests and configurations) is the first that exists of:\n"
      "  the file ZAVO_CATALOGUE names, the program's own zavo.INI beside it,\n"
      "  $XDG_CONFIG_HOME/zavo/zavo.INI (~/.config/zavo/zavo.INI), and the installed one";
  const char* Then = ":\n  ";
#ifdef ZAVO_SYSCONFDIR_FROM_BINDIR
  Text += Then;
  Text += ZAVO_SYSCONFDIR_FROM_BINDIR "/zavo/zavo.INI from the program's folder";
  Then = ", then ";
#endif
#ifdef ZAVO_SYSCONFDIR
  Text += Then;
  Text += ZAVO_SYSCONFDIR "/zavo/zavo.INI";
#endif
  Text += "\n  (in their place $ZAVO_SYSCONFDIR/zavo/zavo.INI, when ZAVO_SYSCONFDIR is set).\n";
  const std::string Path = IniFile().FileName();
  Text += "Catalogue in use: " + Path + (Exists(Path) ? "" : " (none there)") + "\n";
  Text += "  tests:          " + ListSections(false) + "\n";
  Text += "  configurations: " + ListSections(true) + "\n";
  Text +=
      "\n"
      "Output: what is received goes to standard output; the announcement, messages and the\n"
      "report go to standard error. REDIRECTED there says that standard output is no terminal:\n"
      "a dot then stands for each block (up to 256 bytes) written to it. With ERR a dot stands\n"
      "for each block received clean, and only wrong bytes go to standard output.\n"
      "\n"
      "Exit codes:\n"
      "  0       the test ran to its end (with ERR: no fault found)\n"
      "  1       an error; an invalid command or value typed on the command line, or refused\n"
      "          settings (nothing is sent); an invalid entry of a catalogue section (skipped,\n"
      "          after the report); a TEST or CFG that names no section of the catalogue\n"
      "  2       verification found wrong, lost or missing bytes, or the driver counted line\n"
      "          errors (framing, parity, overrun, break) during a verified test; LATENCY:\n"
    "          a frame lost or wrong, late bytes, or line errors\n"
      "  128+N   ended by signal N after the report (Ctrl+C: 130)\n"
      "  141     standard output carried the data and its reader went away (zavo ... | head);\n"
      "          the report comes first, and a test with ERR goes on\n"
      "\n"
      "Examples:\n"
      "  zavo /dev/ttyUSB0 BAUD=115200 SEND=0,255 COUNT=10000 ERR\n"
      "      10 000 bytes through a loop-back plug on the adapter, verified\n"
      "  ZAVO_COM9=loop zavo CFG=LOOP TEST=SMOKE\n"
      "      the sample catalogue's smoke test on the simulated plug\n"
      "  zavo /dev/ttyACM0 READ= COUNT=100 >received.bin\n"
      "      receive 100 bytes into a file\n"

      "\n"
      "The manual: man zavo.\n";
  return Text;
}
