#pragma once

#include "tournament/run_state.h"

namespace zelka {

// Tells the user, adds the winner to the report, writes the end mark and ends the run.
[[noreturn]] void EndTournament(RunContext& run, const Bytes& winnerText);

}  // namespace zelka
