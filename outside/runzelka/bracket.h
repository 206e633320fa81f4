#pragma once
// A tournament as a knock-out tree, drawn from its files: the round lines of tstats.dat in
// order, the queue in warlist.dat and, for the pair now fighting, the tally in batstat.dat.
//
// The queue decides who meets whom: the first two armies fight, both leave the front and the
// winner joins the back. Armies leave the front in the order they joined it, so the round lines
// followed by the present queue are every army in the order it reached the front: the first
// queue, then the winner of round 1, of round 2, and so on. From that order the whole tree
// follows, rounds to come included. Files that do not fit it give no picture at all.

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runzelka {

// The bytes of a tournament's files, nothing for a file that is not there.
struct TournamentBytes {
  std::optional<std::string> report;  // tstats.dat
  std::optional<std::string> queue;   // warlist.dat
  std::optional<std::string> tally;   // batstat.dat
};

// Why the files cannot be read as a bracket; what() names the file and, where there is one,
// the line.
struct BracketError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One side of a round: an army of the first queue, or the winner of an earlier round.
struct Entrant {
  int fromRound = 0;  // 0 for an army of the first queue
  std::string army;   // its 12-byte name, or empty while that round is not decided
};

enum class RoundState { kPlayed, kFighting, kToCome };

struct BracketRound {
  int number = 0;  // from 1, in the order the rounds are fought
  Entrant south;   // the army first in the queue
  Entrant north;
  RoundState state = RoundState::kToCome;
  // Played: the battles won as the round line gives them; fighting: the tally so far.
  int southWins = 0;
  int northWins = 0;
  bool southWon = false;  // played rounds: the south army went on
};

struct Bracket {
  std::vector<std::string> armies;   // the first queue, in order, 12-byte names
  std::vector<BracketRound> rounds;  // every round the tournament takes, one fewer than armies
  int played = 0;
  bool over = false;     // the queue holds one army or none
  std::string champion;  // the 12-byte name of the army left, once over
};

// The whole bracket the files describe. Throws BracketError when they do not fit together: a
// line of tstats.dat that is neither a round line nor part of the header or the end, a round
// whose winner is not where the queue puts it, a tally that is not two numbers.
Bracket ReadBracket(const TournamentBytes& files);

// tstats.dat, warlist.dat and batstat.dat of `dir`. Throws FileError when one cannot be read.
TournamentBytes ReadTournamentFiles(const std::string& dir);

// The bracket as text, from the champion down to the first rounds. `terminal`: line-drawing
// characters and colour; else plain ASCII. Either way only printable bytes of the names.
std::string BracketText(const Bracket& bracket, bool terminal);

// A page that needs nothing from elsewhere: the bracket as inline SVG, and while the
// tournament is not over a reload every few seconds.
std::string BracketPage(const Bracket& bracket);

// Prints the text bracket of the tournament in `dir` and returns 0; when its files cannot be
// read as a bracket, writes one line naming the cause to `err` and returns 1. Writes no file.
int ShowBracket(const std::string& dir, std::ostream& out, std::ostream& err, bool terminal);

// Replaces dir/bracket.html whole or not at all and returns true. When the files cannot be
// read as a bracket it writes nothing, so an earlier page stays as it was, and returns false.
// Throws FileError when a file cannot be read or the page cannot be written. Reads the files
// once: only for a moment when nothing else writes them.
bool WriteBracketPage(const std::string& dir);

}  // namespace runzelka
