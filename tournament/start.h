#pragma once

#include "control/run.h"

namespace zelka {

// Starts a new tournament from the army files of the directory.
[[noreturn]] void StartTournament(RunContext& run);

}  // namespace zelka
