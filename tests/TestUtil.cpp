// The test helpers that are the same on every system, over what each system's file provides.
#include "TestUtil.h"

#include <filesystem>
#include <fstream>
#include <system_error>

TProgramResult RunProgram(const std::vector<std::string>& Args,
                      const std::map<std::string, std::string>& Env, const std::string& Input,
                      const std::string& Exe, int TimeoutMs) {
  TRunOptions Options;
  Options.Env = Env;
  Options.Input = Input;
  Options.Exe = Exe;
  Options.TimeoutMs = TimeoutMs;
  return RunProgram(Args, Options);
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::string TTempDir::WriteFile(const std::string& Name, const std::string& Text) const {
  // The system's own separator: what the tests compare paths with.
  const std::string P = (std::filesystem::path(FPath) / Name).string();
  std::ofstream F(P, std::ios::binary | std::ios::trunc);
  F << Text;
  if (!F.flush()) FailWithSystemError("writing " + P);
  return P;
}
