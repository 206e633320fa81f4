#pragma once
// The bracket as a web page beside the tournament, bracket.html.

#include <string>

#include "outside/runzelka/bracket/reader.h"

namespace runzelka {

extern const std::string kPageFile;

// A page that needs nothing from elsewhere: the bracket as inline SVG, and while the
// tournament is not over a reload every few seconds.
std::string BracketPage(const Bracket& bracket);

// Replaces dir/bracket.html whole or not at all and returns true. When the files cannot be
// read as a bracket it writes nothing, so an earlier page stays as it was, and returns false.
// Throws FileError when a file cannot be read or the page cannot be written. Reads the files
// once: only for a moment when nothing else writes them.
bool WriteBracketPage(const std::string& dir);

}  // namespace runzelka
