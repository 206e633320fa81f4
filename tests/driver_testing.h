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

extern const std::string kSeed;

std::vector<std::string> SampleArmies();
// The first `count` sample armies, stealth video mode and `battles` per round. Past the ten
// samples, their contents come again under new names.
std::vector<std::string> LayOut(const ScratchDir& dir, int count, int battles = 3);
// runzelka --fast with `args` in `dir`, VANTREL_SEED set, and REAL_ZELKA and REAL_VANTREL
// naming the real programs for stand-ins; stopped after `timeoutSeconds`.
ProgramResult Drive(const ScratchDir& dir, std::vector<std::string> args,
                    std::vector<std::string> environment = {}, double timeoutSeconds = 60);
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

}  // namespace zelka::testing
