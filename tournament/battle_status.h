#pragma once

#include "tournament/run_state.h"

namespace zelka {

// The status line on row 10: battles left in the round and the round's tally.
void ShowBattleStatus(RunContext& run, float battlesShown);
// Sets battleCommand and replaces trun.bat; without a battle its second line is "echo off".
void WriteBattleCommand(RunContext& run, const ArmyName& southName, const ArmyName& northName,
                        bool startsBattle);

}  // namespace zelka
