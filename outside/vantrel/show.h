#pragma once
// What a battle shows on standard output: a short written account, or an animation in colour
// on a terminal.

#include <ostream>

#include "outside/vantrel/army.h"
#include "outside/vantrel/battle.h"

namespace vantrel {

// Writes the account line by line; unless `fast`, a short pause after each round keeps it
// readable as it comes.
void ShowAccount(std::ostream& out, const Army& south, const Army& north,
                 const BattleRecord& record, bool fast);

// Animates the battle on the terminal at standard output in a few seconds (no pauses when
// `fast`) and gives the terminal back as it was, on SIGINT and SIGTERM too.
void ShowPicture(const Army& south, const Army& north, const BattleRecord& record, bool fast);

}  // namespace vantrel
