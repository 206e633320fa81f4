#pragma once

#include <cstdint>

#include "tournament/run_state.h"

namespace zelka {

// The dialogue that chooses the video mode and the battles per round, written to tconf.dat.
void ConfigureTournament(RunContext& run);

// The battles value rounded half to even, for the oddness test; overflow beyond 32 bits fails.
std::int32_t RoundedBattles(float battlesPerRound);

}  // namespace zelka
