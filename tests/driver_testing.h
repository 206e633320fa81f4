#pragma once
// Tournaments for the driver's tests: armies laid out in scratch directories, runzelka started
// on them with the real zelka and vantrel, and stand-in programs written by the tests.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka::testing {

// The battles' seed: with it every run of a tournament ends the same, so runs can be compared.
extern const std::string kSeed;

std::vector<std::string> SampleArmies();
// A new tournament in `dir`: the first `count` sample armies, and tconf.dat (stealth video mode,
// `battles` per round) and a zero batstat.dat. Past the ten samples, their contents come again
// under new names. Gives the armies' names in queue order.
std::vector<std::string> LayOut(const std::filesystem::path& dir, int count, int battles = 3);
inline std::vector<std::string> LayOut(const ScratchDir& dir, int count, int battles = 3) {
  return LayOut(dir.path(), count, battles);
}
// runzelka --fast with `args` in `dir`, VANTREL_SEED set, and REAL_ZELKA and REAL_VANTREL
// naming the real programs for stand-ins; stopped after `timeoutSeconds`.
ProgramResult Drive(const ScratchDir& dir, std::vector<std::string> args,
                    std::vector<std::string> environment = {}, double timeoutSeconds = 60);
// The same with every option of RunProgram; the environment above is added to its own.
ProgramResult DriveWith(const ScratchDir& dir, std::vector<std::string> args,
                        ProgramOptions options);
// A stand-in program in `tools`; it knows how often it has been called ($n) from the file
// beside it.
std::string WriteScript(const ScratchDir& tools, const std::string& name, const std::string& body);
std::vector<std::string> SplitLines(const std::string& bytes);
// Every name under the directory, folders included.
std::set<std::string> FileNames(const ScratchDir& dir);
// A whole report: header, one line per round whose wins add up to `battles`, and as the winner
// the army that won the last round.
void ExpectCompleteReport(const std::string& report, const std::vector<std::string>& armies,
                          int battles);
// The files zelka writes, as they stand.
std::map<std::string, std::string> TournamentFiles(const ScratchDir& dir);
// Those files at the end of an uninterrupted tournament of the first `armies` samples.
std::map<std::string, std::string> Uninterrupted(int armies);

}  // namespace zelka::testing
