#pragma once
// Crediting a battle to the pair and closing the round.

#include "tournament/run_state.h"

namespace zelka {

// What a battle step knows of the battle just fought, read before the step writes anything.
struct BattleOutcome {
  Bytes resultText;          // first item of results.dat
  bool battleFought = true;  // false when the previous step's trun.bat started no battle
};

// Reads results.dat and trun.bat.
BattleOutcome ReadBattleOutcome(RunContext& run);

enum class Side { kNobody, kSouth, kNorth };
// The army a result names: an exact name first, then containment, south first.
Side ArmyNamed(const Bytes& resultText, const ArmyName& south, const ArmyName& north);

// Credits the battle, closes the round when roundClosing is 1 (report line, winner placed
// behind the queue, tally zeroed) and writes batstat.dat. The roster must be loaded.
void RecordResult(RunContext& run, const BattleOutcome& outcome);

// Replaces batstat.dat with the round's tally.
void WriteTally(RunContext& run);

// The same-file warning: slots 1 and 2 hold the same army.
void WarnIfSameFile(RunContext& run);

}  // namespace zelka
