#pragma once

#include "tournament/run_state.h"

namespace zelka {

// Tells the user, adds the winner to the report and writes the end mark. The run does nothing
// more: its mode returns.
void EndTournament(RunContext& run, const Bytes& winnerText);

}  // namespace zelka
