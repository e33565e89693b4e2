// The text of --help: the whole command line explained, for a user without the manual at hand.
#pragma once

#include <string>

/// What every keyword and port setting does, how ports map to devices, the environment, the
/// catalogue in use with its tests and configurations, the exit codes and examples; lines end
/// with "\n", as the rest of standard output's help does.
std::string HelpText();
