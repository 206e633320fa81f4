#pragma once
// The steps of a tournament as zelka takes them: the battle command file it leaves, trun.bat,
// and the arithmetic of steps and rounds. A tournament is the start run, then per round one
// run of zelka per battle and one that closes the round: battlesPerRound + 1 runs a round.

#include <string>
#include <vector>

#include "files/tournament_files.h"

namespace runzelka {

inline const std::string kBattleFile = zelka::kBattleFile;

// What trun.bat asks for: a battle of the battle program, with its words, or none.
struct BattleFile {
  enum class Kind {
    kBattle,     // "vantrel" and the battle program's words
    kNoBattle,   // the round has just closed
    kMalformed,  // not the two lines zelka writes
    kOther,      // a second line that is neither: never run
  };
  Kind kind = Kind::kMalformed;
  std::string line;                // the second line
  std::vector<std::string> words;  // a battle's words after "vantrel"
};
BattleFile ReadBattleFile(const std::string& bytes);
// trun.bat as zelka writes it after closing a round, and for a battle of this pair.
std::string NoBattleFileBytes();
std::string BattleFileBytes(const std::string& south, const std::string& north,
                            const std::string& videoModeText);

// The runs of zelka a tournament of `armies` with `battlesPerRound` takes.
int RunsOfZelka(int armies, int battlesPerRound);
// The round of run `step` of zelka, from 1, and its place in the round: the battle it starts.
int RoundOfStep(int step, int battlesPerRound);
int PlaceInRound(int step, int battlesPerRound);
// Battles fought before run `step`: whole rounds, then the round's earlier ones.
int BattlesBeforeStep(int step, int battlesPerRound);
// The run that starts battle `battle` of the round after `roundsDone` rounds, and the one that
// closes the last of them.
int StepOfBattle(int roundsDone, int battle, int battlesPerRound);
int StepClosingRound(int roundsDone, int battlesPerRound);

}  // namespace runzelka
