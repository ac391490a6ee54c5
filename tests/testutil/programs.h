// How a test starts one of this build's programs. A cross build runs its tests under an emulator, and
// with nothing registered in binfmt_misc the kernel cannot start a foreign binary by itself: the
// programs those tests start go through the same emulator. A native build starts them directly.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#ifndef NURV_TEST_EMULATOR
#define NURV_TEST_EMULATOR ""
#endif

extern char** environ;

namespace nurv::testutil {

// The emulator's command words (the build's CMAKE_CROSSCOMPILING_EMULATOR); empty for a native build.
inline std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> words;
  std::string_view text = NURV_TEST_EMULATOR;
  while (!text.empty()) {
    size_t end = text.find(' ');
    if (end != 0) words.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return words;
}

inline bool Emulated() { return !EmulatorCommand().empty(); }

// argv as run: with the emulator in front when argv[0] is a program of this build.
inline std::vector<std::string> ProgramCommand(std::vector<std::string> argv) {
  if (argv.empty() || !argv[0].starts_with(std::string(NURV_BIN_DIR) + "/")) return argv;
  std::vector<std::string> command = EmulatorCommand();
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Starts argv in the calling (child) process; returns only when that fails.
inline void ExecProgram(std::vector<std::string> argv, char** envp = nullptr) {
  std::vector<std::string> command = ProgramCommand(std::move(argv));
  std::vector<char*> args;
  for (auto& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  ::execve(args[0], args.data(), envp != nullptr ? envp : environ);
}

}  // namespace nurv::testutil
