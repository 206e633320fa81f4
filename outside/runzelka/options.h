#pragma once
// The driver's command line, and the programs it names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runzelka {

constexpr int kExitEnded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Ends the driver with `status` after showing `message`.
struct Stop {
  int status;
  std::string message;
};

extern const std::string_view kHelp;

struct Options {
  bool help = false;
  bool version = false;
  bool resume = false;
  bool resumeOrStart = false;  // --resume where a tournament stands, else a new one
  bool restart = false;
  bool fast = false;
  bool bracket = false;
  bool json = false;  // the bracket as JSON
  std::optional<std::string> zelka;
  std::optional<std::string> battle;
  std::optional<double> battleTimeout;
  std::optional<int> jobs;  // 0: one per core
  std::optional<bool> guesses;
  std::optional<std::string> launcher;
  std::optional<bool> flush;  // --flush full or off
  std::optional<int> retries;
  std::string directory = ".";
};

// Throws Stop with kExitUsage on a wrong command line.
Options ParseOptions(const std::vector<std::string>& args);

// A name with a slash is a path from where the user stands; a bare name is looked up on PATH.
std::string ResolveProgram(const std::string& name);
// The program of that name in runzelka's own folder.
std::string BesideDriver(const std::string& name);
void CheckProgram(const std::string& path, std::string_view role);
// The launcher's words, its program found on the PATH; empty for none.
std::vector<std::string> LauncherWords(const std::string& launcher);

}  // namespace runzelka
