#pragma once
// A tournament as a knock-out tree, drawn from its files: the round lines of tstats.dat in
// order, the queue in warlist.dat and, for the pair now fighting, the tally in batstat.dat.
//
// The queue decides who meets whom: the first two armies fight, both leave the front and the
// winner joins the back. Armies leave the front in the order they joined it, so the round lines
// followed by the present queue are every army in the order it reached the front: the first
// queue, then the winner of round 1, of round 2, and so on. From that order the whole tree
// follows, rounds to come included. Files that do not fit it give no picture at all.

#include <functional>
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

// The tournament in `dir` drawn by `draw` on `out`, and 0; when its files cannot be read as a
// bracket, one line naming the cause on `err`, and 1. Writes no file.
int PrintBracket(const std::string& dir, std::ostream& out, std::ostream& err,
                 const std::function<std::string(const Bracket&)>& draw);

// Words the text and the page share. Names shown to people lose their
// filling, and bytes outside printable ASCII become "?".
bool Known(const Entrant& entrant);
std::string EntrantName(const Entrant& entrant);  // the army, or "winner of round N"
// A known army in a round to come whose opponent is still to be decided.
bool Waits(const BracketRound& round, const Entrant& entrant, const Entrant& opponent);
std::string Tally(const BracketRound& round);  // "2 - 1"
std::string Summary(const Bracket& bracket);   // one sentence: armies, rounds, where it stands
std::string ChampionName(const Bracket& bracket);
// The rounds whose winners meet in `round`, south side first.
std::vector<int> Feeders(const BracketRound& round);

}  // namespace runzelka
