#pragma once

#include "tournament/run_state.h"

namespace zelka {

// One step of a tournament: records the battle just fought, closes the round when its last
// battle is in, rotates the queue and leaves trun.bat for the next battle.
void ContinueTournament(RunContext& run);

}  // namespace zelka
