#pragma once
// What the driver tells the person who runs it: a line per step, and the report at the end.

#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/play.h"

namespace runzelka {

// The line for the step whose battle `fight` is about to be fought, or that decides its round.
void ShowProgress(const Session& session, const std::optional<std::vector<std::string>>& fight);
// The report tstats.dat and the winner.
void ShowReport(const Session& session);

}  // namespace runzelka
