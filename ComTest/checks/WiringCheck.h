// WIRES: what a port's control lines and data lines are wired to, found by switching its
// outputs and watching its inputs, instead of a data test.
#pragma once

#include <string>

class TComPort;
class TTestOutput;

/// Switches DTR and RTS on and off in turn, reads CTS, DSR, DCD and RI after each change,
/// sends a few bytes to see whether TX comes back on RX, and writes the table of what follows
/// what and the verdict on Output. Expected names the wiring the test asks for
/// ("LOOP": a full loop-back plug). Returns the exit code: 0 when the wiring is as expected, 2
/// when it is not, 1 when the port has no control lines (said so on Output).
int CheckWiring(TComPort& Port, const std::string& Expected, TTestOutput& Output);
