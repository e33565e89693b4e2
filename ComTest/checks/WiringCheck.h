// WIRES: what a port's control lines and data lines are wired to, found by switching its
// outputs and watching its inputs, instead of a data test.
#pragma once

#include <string>

class TComPort;
class TTestOutput;

/// The lines a wiring check cannot do without, as a refusal names them (RI is read too, but not
/// every plug wires it).
extern const char* const WiringLines;

/// Switches DTR and RTS on and off in turn, reads CTS, DSR, DCD and RI after each change,
/// sends a few bytes to see whether TX comes back on RX, and writes the table of what follows
/// what and the verdict on Output. Expected names the wiring the test asks for
/// ("LOOP": a full loop-back plug). Returns the exit code: 0 when the wiring is as expected, 2
/// when it is not, 1 when the port has no modem lines (said so on Output).
int CheckWiring(TComPort& Port, const std::string& Expected, TTestOutput& Output);

/// PAIR with WIRES: the control lines of a null-modem cable between A and B. Switches each
/// end's DTR and RTS in turn and reads the other end's CTS, DSR and DCD, sends a few bytes each
/// way to see TX reach the other's RX, and writes the table and the verdict on Output, naming
/// each line that is missing or crossed. Returns 0 when the cable is a full null-modem one, 2
/// when it is not, 1 when an end has no modem lines (said so on Output).
int CheckPairWiring(TComPort& A, TComPort& B, TTestOutput& Output);
