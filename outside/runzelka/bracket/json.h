#pragma once
// The bracket for other programs: one JSON document, its fields as man/runzelka.1 lists them.

#include <iosfwd>
#include <string>

#include "outside/runzelka/bracket/reader.h"

namespace runzelka {

// Names lose their filling and keep every byte: printable ASCII as it is, any other byte as
// \u00XX, so a reader gets each byte back as the character of that code.
std::string BracketJson(const Bracket& bracket);

// Prints the JSON bracket of the tournament in `dir` and returns 0; when its files cannot be
// read as a bracket, writes the same line as the text does to `err` and returns 1.
int ShowBracketJson(const std::string& dir, std::ostream& out, std::ostream& err);

}  // namespace runzelka
