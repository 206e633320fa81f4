#pragma once
// The queue of armies between warlist.dat and the ArmyTable.

#include <vector>

#include "tournament/run_state.h"

namespace zelka {

// At most this many listed armies take part in a tournament.
constexpr int kMaxListedArmies = 49;

// Lists the army files of the directory into warlist.dat and loads up to 49 of them.
void BuildRoster(RunContext& run);
// The items of warlist.dat in order: the first two even at the end of the data, so that a
// roster of fewer than two lines fails, then the rest, one more than the table holds at most.
std::vector<Bytes> ReadRosterLines(RunContext& run);
// Puts the lines into the table from slot 1; slotIndex is then the number of lines plus 1.
// More lines than the table holds fail.
void LoadRoster(RunContext& run, const std::vector<Bytes>& lines);
// Writes the queue back, from slot 3 when a round closes. When slot 2 holds no army it ends
// the tournament and gives true: the run is then over.
[[nodiscard]] bool WriteRoster(RunContext& run);

// Why an army file name cannot go into the roster, or nullptr when it can.
const char* UnfitArmyName(const std::string& name);
bool IsArmyFileName(const std::string& name);

}  // namespace zelka
