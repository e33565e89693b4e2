// The environment that a run of the program starts with, for the tests and the benchmark alike.
#pragma once

#include <unistd.h>

#include <map>
#include <string>

extern char** environ;  // declared by <unistd.h> only where _GNU_SOURCE is defined

/// This process's environment, with every COM port a dead plug: no run may reach a real port,
/// so the caller maps each port it means to use on top of it.
inline std::map<std::string, std::string> ChildEnvironment() {
  std::map<std::string, std::string> Vars;
  for (char** E = environ; *E; ++E) {
    const std::string Entry = *E;
    const auto Eq = Entry.find('=');
    if (Eq != std::string::npos) Vars[Entry.substr(0, Eq)] = Entry.substr(Eq + 1);
  }
  for (int N = 1; N <= 20; ++N) Vars["ZAVO_COM" + std::to_string(N)] = "loop:dead";
  return Vars;
}
