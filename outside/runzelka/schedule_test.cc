// The plan's guesses: exactly the tallies a round's earlier results can leave, the sure battles
// among them, and the next pair as soon as a round's winner is settled.

#include "outside/runzelka/schedule.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace runzelka {
namespace {

// Three armies, 3 battles a round, before the first battle.
Anchor ThreeArmies() {
  Anchor anchor;
  anchor.queue = {"A.WAR       ", "B.WAR       ", "C.WAR       "};
  anchor.battlesLeft = 2;
  anchor.battlesPerRound = 3;
  anchor.videoMode = 2;
  anchor.config = " 2 \r\n 3 \r\n";
  anchor.turn = 1;
  return anchor;
}

// A battle as "south-north battle tally", with "?" for a guess.
std::string Shown(const PlannedBattle& battle) {
  return battle.south + "-" + battle.north + " " + std::to_string(battle.battle) + " " +
         std::to_string(static_cast<int>(battle.southWins)) + ":" +
         std::to_string(static_cast<int>(battle.northWins)) + (battle.chance.sure ? "" : "?");
}

// Plans again and again, each time giving the first sure battle not yet fought the next of
// `results` (nothing: it failed), until they are used up; then lists what the plan would fight.
std::set<std::string> PlanAfter(const std::vector<std::optional<std::string>>& results,
                                bool guesses = true) {
  Anchor anchor = ThreeArmies();
  std::map<std::string, KnownResult> known;
  auto lookUp = [&known](const std::string& key) -> std::optional<KnownResult> {
    auto found = known.find(key);
    if (found == known.end()) return std::nullopt;
    return found->second;
  };
  for (const auto& result : results) {
    Plan plan = MakePlan(anchor, lookUp, guesses, OddsFrom({}));
    for (const PlannedBattle& battle : plan.unknown)
      if (battle.chance.sure) {
        known[battle.key] = {true, result};
        break;
      }
  }
  std::set<std::string> listed;
  for (const PlannedBattle& battle : MakePlan(anchor, lookUp, guesses, OddsFrom({})).unknown)
    listed.insert(Shown(battle));
  return listed;
}

TEST(Plan, LaysOutEveryTallyARoundCanComeTo) {
  using Results = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    Results results;
    bool guesses;
    std::set<std::string> expected;
  } cases[] = {
      {"nothing known yet",
       {},
       true,
       {"A.WAR-B.WAR 1 0:0", "A.WAR-B.WAR 2 1:0?", "A.WAR-B.WAR 2 0:1?", "A.WAR-B.WAR 2 0:0?",
        "A.WAR-B.WAR 3 2:0?", "A.WAR-B.WAR 3 1:1?", "A.WAR-B.WAR 3 0:2?", "A.WAR-B.WAR 3 1:0?",
        "A.WAR-B.WAR 3 0:1?", "A.WAR-B.WAR 3 0:0?"}},
      {"no guesses", {}, false, {"A.WAR-B.WAR 1 0:0"}},
      {"the first to the south army",
       {"A.WAR"},
       true,
       {"A.WAR-B.WAR 2 1:0", "A.WAR-B.WAR 3 2:0?", "A.WAR-B.WAR 3 1:1?", "A.WAR-B.WAR 3 1:0?"}},
      {"the first to nobody",
       {"nobody"},
       true,
       {"A.WAR-B.WAR 2 0:0", "A.WAR-B.WAR 3 1:0?", "A.WAR-B.WAR 3 0:1?", "A.WAR-B.WAR 3 0:0?"}},
      // Two wins of three settle the round: the next pair's first battle is sure too.
      {"two to the north army",
       {"B.WAR", "B.WAR"},
       true,
       {"A.WAR-B.WAR 3 0:2", "C.WAR-B.WAR 1 0:0", "C.WAR-B.WAR 2 1:0?", "C.WAR-B.WAR 2 0:1?",
        "C.WAR-B.WAR 2 0:0?", "C.WAR-B.WAR 3 2:0?", "C.WAR-B.WAR 3 1:1?", "C.WAR-B.WAR 3 0:2?",
        "C.WAR-B.WAR 3 1:0?", "C.WAR-B.WAR 3 0:1?", "C.WAR-B.WAR 3 0:0?"}},
      {"two to the north army, no guesses",
       {"B.WAR", "B.WAR"},
       false,
       {"A.WAR-B.WAR 3 0:2", "C.WAR-B.WAR 1 0:0"}},
      // One each and a tie left open: the last result names the winner, so nothing is settled.
      {"one each", {"A.WAR", "B.WAR"}, true, {"A.WAR-B.WAR 3 1:1"}},
      // A lead of one with a result to come that may name nobody: a tie then goes to the south
      // army, a north win to the north army.
      {"south, then nobody", {"A.WAR", "x"}, true, {"A.WAR-B.WAR 3 1:0"}},
      // A failed battle stops the tournament if it comes to it: nothing after it is foreseen.
      {"a failure", {std::nullopt}, true, {}},
      {"a whole round", {"A.WAR", "B.WAR", "B.WAR"}, true,
       {"C.WAR-B.WAR 1 0:0", "C.WAR-B.WAR 2 1:0?", "C.WAR-B.WAR 2 0:1?", "C.WAR-B.WAR 2 0:0?",
        "C.WAR-B.WAR 3 2:0?", "C.WAR-B.WAR 3 1:1?", "C.WAR-B.WAR 3 0:2?", "C.WAR-B.WAR 3 1:0?",
        "C.WAR-B.WAR 3 0:1?", "C.WAR-B.WAR 3 0:0?"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(PlanAfter(test.results, test.guesses), test.expected);
  }
}

// Sure battles before every guess. Among the guesses, those whose result may change the round's
// winner come first, the likelier tally first: an even one before a lopsided one, one that needs
// a result naming nobody after; a battle that only closes a decided round (2:0, 0:2) comes last.
TEST(Plan, OrdersSureBattlesFirstThenTheGuessesThatDecide) {
  Plan plan = MakePlan(ThreeArmies(), [](const std::string&) { return std::nullopt; }, true,
                       OddsFrom({}));
  std::vector<PlannedBattle> battles = plan.unknown;
  std::stable_sort(battles.begin(), battles.end(), FightsFirst);
  std::vector<std::string> order;
  for (const auto& battle : battles) order.push_back(Shown(battle));
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(order[0], "A.WAR-B.WAR 1 0:0");
  // 1:1 and each one-win tally before battle 2 are even odds.
  std::set<std::string> halves(order.begin() + 1, order.begin() + 4);
  EXPECT_EQ(halves, (std::set<std::string>{"A.WAR-B.WAR 2 1:0?", "A.WAR-B.WAR 2 0:1?",
                                           "A.WAR-B.WAR 3 1:1?"}));
  std::set<std::string> closing(order.end() - 2, order.end());
  EXPECT_EQ(closing, (std::set<std::string>{"A.WAR-B.WAR 3 2:0?", "A.WAR-B.WAR 3 0:2?"}));
  for (const auto& battle : battles) {
    bool closes = Shown(battle) == "A.WAR-B.WAR 3 2:0?" || Shown(battle) == "A.WAR-B.WAR 3 0:2?";
    EXPECT_EQ(battle.chance.decides, !closes) << Shown(battle);
  }
}

// In the last round every battle decides: the tournament's end waits for each. A round on the
// bracket's longest chain is guessed on before one that may come a round late.
TEST(Plan, GuessesFirstOnTheLongestChain) {
  Anchor anchor = ThreeArmies();
  Plan plan = MakePlan(anchor, [](const std::string&) { return std::nullopt; }, true,
                       OddsFrom({}));
  for (const auto& battle : plan.unknown)
    if (battle.south == "C.WAR") {
      EXPECT_TRUE(battle.chance.decides) << Shown(battle);
    }
  // Five armies: the first round's winner meets the fifth army, and that winner the winner of
  // the second round, which may come a round late.
  anchor.queue = {"A.WAR       ", "B.WAR       ", "C.WAR       ", "D.WAR       ",
                  "E.WAR       "};
  plan = MakePlan(anchor, [](const std::string&) { return std::nullopt; }, true, OddsFrom({}));
  std::map<std::string, int> slack;
  for (const auto& battle : plan.unknown) slack[battle.south + "-" + battle.north] =
                                              battle.chance.slack;
  EXPECT_EQ(slack, (std::map<std::string, int>{{"A.WAR-B.WAR", 0}, {"C.WAR-D.WAR", 1}}));
  PlannedBattle onTheChain = plan.unknown.front(), offIt = plan.unknown.front();
  for (const auto& battle : plan.unknown) {
    if (Shown(battle) == "A.WAR-B.WAR 2 1:0?") onTheChain = battle;
    if (Shown(battle) == "C.WAR-D.WAR 2 1:0?") offIt = battle;
  }
  EXPECT_TRUE(FightsFirst(onTheChain, offIt));
  EXPECT_FALSE(FightsFirst(offIt, onTheChain));
}

}  // namespace
}  // namespace runzelka
