// What the wiring check shows below its heading for the plug's two commonest wirings, the same
// whether a test calls the check or runs the program.
#pragma once

#include <string>

inline const std::string FullPlugTable =
    "          CTS  DSR  DCD  RI\r\n"
    "DTR on    .    on   on   .\r\n"
    "DTR off   .    .    .    .\r\n"
    "RTS on    on   .    .    .\r\n"
    "RTS off   .    .    .    .\r\n"
    "TX -> RX: 16 of 16 bytes back\r\n"
    "Found: a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR and DCD)\r\n";

inline const std::string NoCtsPlugTable =
    "          CTS  DSR  DCD  RI\r\n"
    "DTR on    .    on   on   .\r\n"
    "DTR off   .    .    .    .\r\n"
    "RTS on    .    .    .    .\r\n"
    "RTS off   .    .    .    .\r\n"
    "TX -> RX: 16 of 16 bytes back\r\n"
    "Found: CTS does not follow RTS\r\n";
