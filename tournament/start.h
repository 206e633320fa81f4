#pragma once

#include "tournament/run_state.h"

namespace zelka {

// Starts a new tournament from the army files of the directory.
void StartTournament(RunContext& run);

}  // namespace zelka
