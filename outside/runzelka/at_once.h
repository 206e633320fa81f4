#pragma once
// Playing a tournament with several battles at once. zelka still moves the tournament on one
// run at a time in its folder and is the only writer of its files; battles whose inputs can be
// foreseen are fought ahead of their turn, each in a work folder of its own under
// runzelka.work, and a result is taken in only when the tournament reaches that battle and
// holds, byte for byte, what its folder held. Otherwise the battle is fought at its turn.
// What zelka and the battles show goes to runzelka.log.

#include <string>

#include "outside/runzelka/play.h"

namespace runzelka {

extern const std::string kWorkDir;
extern const std::string kLogDir;

void PlayAtOnce(Session& session, Children& children);

// Removes the work folders a stopped driver left. Only while no battle runs.
void RemoveWorkFolders();

}  // namespace runzelka
