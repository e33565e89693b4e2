/*
 * Maps a line's frame and flow control to termios flags and back. PutLineInTermios starts from
 * MakeRaw and then adds only what Line asks for, so every flag it does not set stays as raw mode
 * left it. When it returns false, T has already been made raw and may hold part of the new
 * settings. LineOfTermios reads the frame back, but not the flow control.
 */
#include "platform/devices/TtyTermios.h"

#include <sys/ioctl.h>

namespace platform {

void MakeRaw(termios& T) {
  // INPCK and IXON are cleared here as well; PutLineInTermios turns them back on only when Line
  // asks.
  T.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
  T.c_oflag &= ~OPOST;
  T.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  T.c_cflag |= CREAD | CLOCAL;  // CLOCAL: carrier detect is not ours to wait for
  T.c_cc[VMIN] = 0;  // reads never wait for more than is queued
  T.c_cc[VTIME] = 0;
}

bool PutLineInTermios(const TLineSettings& Line, termios& T) {
  MakeRaw(T);
  tcflag_t Size;
  switch (Line.DataBits) {
    case 5: Size = CS5; break;
    case 6: Size = CS6; break;
    case 7: Size = CS7; break;
    case 8: Size = CS8; break;
    default: return false;
  }
  T.c_cflag = (T.c_cflag & ~CSIZE) | Size;

  // All three are cleared first, so that a mark or space parity T had before cannot stay in an odd
  // or even frame.
  T.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (Line.Parity) {
    case NOPARITY: break;
    case ODDPARITY: T.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: T.c_cflag |= PARENB; break;
    // Mark is CMSPAR with PARODD (the parity bit always 1); space is CMSPAR without it.
    case MARKPARITY: T.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: T.c_cflag |= PARENB | CMSPAR; break;
    default: return false;
  }
  if (Line.Parity != NOPARITY && Line.CheckParity) T.c_iflag |= INPCK;

  switch (Line.StopBits) {
    case ONESTOPBIT: T.c_cflag &= ~CSTOPB; break;
    case ONE5STOPBITS:
    case TWOSTOPBITS: T.c_cflag |= CSTOPB; break;
    default: return false;
  }

  if (Line.CtsFlow)
    T.c_cflag |= CRTSCTS;
  else
    T.c_cflag &= ~CRTSCTS;
  // Only ever set: MakeRaw has already cleared IXON and IXOFF.
  if (Line.XonXoffOut) T.c_iflag |= IXON;
  if (Line.XonXoffIn) T.c_iflag |= IXOFF;
  // A zero character keeps the one T already has.
  if (Line.XonChar != 0) T.c_cc[VSTART] = static_cast<cc_t>(Line.XonChar);
  if (Line.XoffChar != 0) T.c_cc[VSTOP] = static_cast<cc_t>(Line.XoffChar);
  return true;
}

TLineSettings LineOfTermios(const termios& T, unsigned Baud, const int* ModemLines) {
  TLineSettings Line;
  Line.BaudRate = Baud;
  switch (T.c_cflag & CSIZE) {
    case CS5: Line.DataBits = 5; break;
    case CS6: Line.DataBits = 6; break;
    case CS7: Line.DataBits = 7; break;
    // CS8, and any other value of the size bits, reads as 8.
    default: Line.DataBits = 8; break;
  }
  Line.Parity = NOPARITY;
  if (T.c_cflag & PARENB) {
    // Taken as on whenever parity is enabled, whatever INPCK says.
    Line.CheckParity = true;
    const bool Odd = T.c_cflag & PARODD;
    if (T.c_cflag & CMSPAR)
      Line.Parity = Odd ? MARKPARITY : SPACEPARITY;
    else
      Line.Parity = Odd ? ODDPARITY : EVENPARITY;
  }
  // A port set to 1.5 stop bits reads back as TWOSTOPBITS.
  Line.StopBits = (T.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  Line.XonChar = static_cast<char>(T.c_cc[VSTART]);
  Line.XoffChar = static_cast<char>(T.c_cc[VSTOP]);
  // Without modem lines, Dtr and Rts keep the defaults of TLineSettings.
  if (ModemLines) {
    Line.Dtr = (*ModemLines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    Line.Rts = (*ModemLines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  }
  return Line;
}

}  // namespace platform
