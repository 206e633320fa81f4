#pragma once
// The battles fought ahead of their turn: each with its work folder, its inputs and its end,
// and the book that keeps them by child and knows which ones the plan still leads to. A battle
// is wanted exactly while the book finds it by its key, the inputs it was fought on.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "outside/runzelka/children.h"
#include "outside/runzelka/schedule.h"

namespace runzelka {

struct AheadBattle {
  PlannedBattle plan;
  std::string folder;
  std::string log;
  std::map<std::string, std::string> inputs;  // every file put into the folder
  int child = 0;
  bool finished = false;
  // Its result is the tournament's; the plan still needs it until zelka has moved on.
  bool takenIn = false;
  ChildOutcome outcome;
  bool leftResult = false;  // its folder held a results.dat when it ended
  // The first item of its results.dat when it ended well and zelka can read one.
  std::optional<std::string> resultText;
  std::chrono::steady_clock::time_point started;
  double seconds = 0;
};

class AheadBook {
 public:
  using Battles = std::map<int, AheadBattle>;  // by child

  // A battle just started, wanted.
  void Add(AheadBattle battle);
  bool Wanted(const AheadBattle& battle) const;
  // The plan no longer leads to it.
  void Unwant(const AheadBattle& battle);
  // The wanted battle fought on these inputs, or null.
  AheadBattle* WantedFor(const std::string& key);
  const AheadBattle* WantedFor(const std::string& key) const;
  AheadBattle* Find(int child);
  // Forgets the battle, wanted or not.
  void Remove(int child);
  // Wanted and not yet taken in: results still to come to the tournament.
  bool AnyToTakeIn() const;

  Battles& all() { return battles_; }
  const Battles& all() const { return battles_; }

 private:
  Battles battles_;
  std::map<std::string, int> wantedByKey_;
};

}  // namespace runzelka
