#pragma once
// One run of ZELKA: start-up, dispatch, the error trap and the end step.

#include <string>
#include <vector>

#include "tournament/run_state.h"

namespace zelka {

constexpr int kExitNormal = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBreak = 130;

// The command tail as the platform would hand it over: the words joined with single blanks,
// cut to 126 characters.
std::string CommandTail(const std::vector<std::string>& args);
// Leading blanks skipped, cut at CR or NUL, a to z raised to A to Z.
std::string PrepareCommandTail(const std::string& tail);
// Words are runs of characters other than blanks and TABs; at most `maxWords` are taken, into
// entries 1 to wordCount (commandWords[0] is entry 1).
void SplitCommandLine(const std::string& commandTail, float& wordCount,
                      std::vector<std::string>& commandWords, float maxWords);

// Runs one whole step and gives the exit status. A failure's cause, for standard error once
// the screen is given back, goes to `failureReport`, one line each.
int RunZelka(RunContext& run, const std::vector<std::string>& args, std::string& failureReport);

}  // namespace zelka
