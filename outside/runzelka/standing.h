#pragma once
// What stands in a directory before the driver starts: armies that can play, a tournament
// unfinished or finished, with or without the driver's record. A second command must never
// lose a tournament, and one played by hand can be taken over.

#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/record.h"

namespace runzelka {

// The army files zelka would list: names ending in .war that fit its roster, in its order.
int PlayableArmies();
std::vector<std::string> ListedArmies();
// What is said when there are more of them than a tournament holds: nothing when they all play.
std::optional<std::string> ArmiesLeftOut();

enum class Standing { kNothing, kUnfinished, kFinished };
// From the driver's record when it has one, else from the tournament's files: a roster without
// a final.dat holding 1 is unfinished.
Standing WhatStands(const std::optional<Tournament>& record);

// Where a tournament played by hand (or by another driver) stands, worked out from its files:
// the step zelka last ran and whether that step's battle is still to be fought. Nothing, with
// `why` set, when the files do not tell.
std::optional<Tournament> WorkOutFromFiles(std::string& why);

// Keeps the report of the tournament that stood in the directory beside it, as
// tstats-DATE-TIME.dat after the time it was last written; gives the name, or nothing when
// there was no report.
std::optional<std::string> KeepOldReport();

}  // namespace runzelka
