#pragma once
// Tournaments played the way a person plays them with zelka alone, for the tests: the start run,
// then again and again the battle that trun.bat names and "zelka continue". What happened is
// noted from the battles themselves, so a test can check a picture against it.

#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka::testing {

struct SeenRound {
  std::string south;  // names as the battle command gives them, without blanks
  std::string north;
  int southWins = 0;
  int northWins = 0;
  std::string winner;  // the army that joined the back of the queue when the round closed
};

struct SeenTournament {
  std::vector<SeenRound> rounds;  // closed rounds, in order
  SeenRound current;              // the round under way: its pair and the battles so far
  int currentBattles = 0;
};

// The start run.
void StartByHand(const ScratchDir& dir);
// One step: the battle trun.bat names, if any, then "zelka continue". False once final.dat is
// there.
bool StepByHand(const ScratchDir& dir, SeenTournament& seen);
SeenTournament PlayByHandToEnd(const ScratchDir& dir);

// Environment for the programs: no pauses, battles fought the same way every time.
std::vector<std::string> QuietEnvironment();

}  // namespace zelka::testing
