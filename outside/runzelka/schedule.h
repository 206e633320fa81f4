#pragma once
// Which battles can be fought ahead of their turn. From the tournament's state as zelka left it
// and the results of battles already fought ahead, the plan works out the state files each
// coming battle will find at its turn, byte for byte as zelka writes them. A battle whose
// inputs are known can be fought at once in a folder of its own; its result counts only if the
// tournament, when it gets there, holds exactly those inputs.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runzelka {

// The tournament as zelka left it after a run, read from its files.
struct Anchor {
  std::vector<std::string> queue;  // the roster's army texts, 12 bytes each, in queue order
  float southWins = 0;
  float northWins = 0;
  float battlesLeft = 0;  // the countdown the next battle finds in tround.dat
  float battlesPerRound = 0;
  float videoMode = 0;
  std::string config;  // tconf.dat as it is
  int turn = 0;        // the run of zelka after which the next battle is fought
  // When a battle is due now: the bytes of trun.bat, batstat.dat and tround.dat as they are.
  std::optional<std::map<std::string, std::string>> due;
};

// Reads the anchor from the tournament's files (name to bytes) after zelka run `step`; nothing
// when they do not describe a tournament with a battle to come.
std::optional<Anchor> ReadAnchor(const std::map<std::string, std::string>& files, int step);

// How sure the tournament is to reach a battle with exactly its files.
struct Chance {
  // Every result before it in its round is known: the tournament will fight it with these files.
  bool sure = true;
  // Else a guess on the tally the round's earlier battles leave: how likely that tally is.
  double likelihood = 1;
  // Its result may still change its round's winner, or its round is the last: later rounds or
  // the tournament's end wait for it. Else it is needed only to close its round.
  bool decides = true;
  int height = 0;  // rounds that wait, one after another, for its round's winner
  // Rounds its round's winner may come late without the tournament taking longer: 0 on the
  // bracket's longest chain of rounds.
  int slack = 0;
};

// One coming battle and exactly what it finds.
struct PlannedBattle {
  std::string key;                            // the battle's inputs in one text
  int turn = 0;                               // the run of zelka after which it is fought
  int battle = 0;                             // its number in the round, from 1
  std::string south, north;                   // file names
  std::vector<std::string> words;             // the battle program's words
  std::map<std::string, std::string> files;   // the state files, name to bytes
  Chance chance;
  float southWins = 0, northWins = 0;         // the tally it finds
};

// Which of two battles gets a free job first: sure battles in turn order, then guesses: those
// that decide before those that only close a round, the rounds on the longest chain first, the
// likelier tally first, then the round that more rounds wait for, then turn order.
bool FightsFirst(const PlannedBattle& one, const PlannedBattle& other);

// How a battle's result tends to be credited, from the results seen so far: each battle is
// nearly a coin toss between the pair, and a result that names neither army is rare.
struct CreditOdds {
  double south = 0.5;
  double north = 0.5;
  double nobody = 0;
};
struct CreditsSeen {
  int south = 0, north = 0, nobody = 0;
};
CreditOdds OddsFrom(const CreditsSeen& seen);
// Whom a result text credits in a battle between the armies of these file names.
void CountCredit(CreditsSeen& seen, const std::string& resultText, const std::string& south,
                 const std::string& north);

// The key of a battle from its state files.
std::string BattleKey(const std::map<std::string, std::string>& files);

// What is known of a battle fought or being fought ahead.
struct KnownResult {
  bool finished = false;
  // The first item of its results.dat, as zelka reads it; nothing when zelka could not read
  // one, or the battle failed: then nothing after it can be foreseen.
  std::optional<std::string> resultText;
};

struct Plan {
  // Every battle the tournament may still reach with inputs foreseen: the sure ones and, with
  // guesses, every tally a round's unknown results can leave, but the least likely ones.
  std::map<std::string, Chance> chances;
  std::vector<PlannedBattle> unknown;  // those of them that `known` knows nothing of
};

// Walks the tournament forward from the anchor as far as the known results reach, and with
// `guesses` into every tally the results not yet known can leave.
Plan MakePlan(const Anchor& anchor,
              const std::function<std::optional<KnownResult>(const std::string& key)>& known,
              bool guesses, const CreditOdds& odds);

// The first item of results.dat as zelka reads it, or nothing when it holds none.
std::optional<std::string> ResultText(const std::string& resultsBytes);

// A name that stays inside a folder: no slash, not "." or "..", not empty.
bool IsPlainName(const std::string& name);

}  // namespace runzelka
