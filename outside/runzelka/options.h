#pragma once
// The driver's command line, and the programs it names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/runzelka/settings.h"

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
  bool bracket = false;
  bool json = false;  // the bracket as JSON
  GivenSettings given;
  std::string directory = ".";
};

// Throws Stop with kExitUsage on a wrong command line.
Options ParseOptions(const std::vector<std::string>& args);
// The programs given found from where the user stands, and jobs 0 made one per core.
void ResolveGiven(GivenSettings& given);

// A name with a slash is a path from where the user stands; a bare name is looked up on PATH.
std::string ResolveProgram(const std::string& name);
// The program of that name in runzelka's own folder.
std::string BesideDriver(const std::string& name);
void CheckProgram(const std::string& path, std::string_view role);

}  // namespace runzelka
