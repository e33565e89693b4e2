// What the console and the control signals share on POSIX.
#pragma once

namespace platform {

/// Once per process: a control signal (Ctrl+C, Ctrl+\, hang-up, termination) that ends the
/// process by its default action puts the console back first, and so does exit.
void InstallRestoringHandlers();

/// Puts the console back and ends the process by Signal's default action, without a core file.
[[noreturn]] void RestoreAndDie(int Signal);

}  // namespace platform
