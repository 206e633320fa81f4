#pragma once
// Running zelka and the battle program: straight from an argument vector, never through a shell,
// each in a process group of its own, with the keyboard handed over while it runs.

#include <string>
#include <vector>

namespace runzelka {

struct ChildOutcome {
  enum class Kind { kExited, kSignalled, kTimedOut, kNotStarted };
  Kind kind = Kind::kNotStarted;
  int code = 0;        // exit status, signal number, or the errno of a failed start
};

// Must be called once before the first RunChild: takes note of the terminal, if the driver
// owns it, so that it can be given to each child and taken back, and readies the driver to
// learn at once when a child ends.
void PrepareForChildren();

// Runs `program` with `args` (its own name is put in front) and the driver's environment with
// `settings` (NAME=value) added, and waits for it. With `timeoutSeconds` above 0, a child still
// running after that long is killed together with everything it started.
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& settings, double timeoutSeconds);

}  // namespace runzelka
