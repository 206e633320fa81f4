#pragma once
// The bracket as text for a terminal or a file, from the champion down to the first rounds.

#include <iosfwd>
#include <string>

#include "outside/runzelka/bracket/reader.h"

namespace runzelka {

// `terminal`: line-drawing characters and colour; else plain ASCII. Either way only printable
// bytes of the names.
std::string BracketText(const Bracket& bracket, bool terminal);

// One round in plain words, as the text shows it: "Round 1: A.WAR 2 - 1 B.WAR, won by A.WAR".
std::string RoundSentence(const BracketRound& round);

// Prints the text bracket of the tournament in `dir` and returns 0; when its files cannot be
// read as a bracket, writes one line naming the cause to `err` and returns 1. Writes no file.
int ShowBracket(const std::string& dir, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace runzelka
