// The plan's reading of the state files zelka left, over any bytes: they are read as an anchor
// or refused, and the plan walked from an anchor ends, names only battles between plain file
// names, and each battle it would fight ahead has the files it finds at its turn.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "outside/runzelka/schedule.h"

namespace {

using fuzzing::Require;

const std::vector<std::string> kFiles = {"warlist.dat", "batstat.dat", "tround.dat", "tconf.dat",
                                         "trun.bat"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto files = fuzzing::TakeFiles(input, kFiles, 8192);
  const int step = input.ConsumeIntegralInRange(0, 100000);
  // How many battles ahead are already known, and which army each of them named.
  const int knownBattles = input.ConsumeIntegralInRange(0, 64);
  // With guesses, every tally the unknown results can leave, at odds from the results seen.
  const bool guesses = input.ConsumeBool();
  runzelka::CreditsSeen seen;
  seen.south = input.ConsumeIntegralInRange(0, 1000);
  seen.north = input.ConsumeIntegralInRange(0, 1000);
  seen.nobody = input.ConsumeIntegralInRange(0, 1000);
  std::vector<std::uint8_t> named;
  for (int i = 0; i < knownBattles; ++i) named.push_back(input.ConsumeIntegral<std::uint8_t>());

  std::optional<runzelka::Anchor> anchor = runzelka::ReadAnchor(files, step);
  if (!anchor) return 0;
  Require(anchor->queue.size() >= 2);
  for (const std::string& army : anchor->queue) Require(army.size() == 12);
  Require(anchor->battlesLeft >= 0 && anchor->battlesLeft < anchor->battlesPerRound);
  Require(anchor->turn == step || anchor->turn == step + 1);
  Require(anchor->due.has_value() == (anchor->turn == step));

  // Known results name the south army, the north army or something else, as a battle may.
  int asked = 0;
  auto known = [&](const std::string&) -> std::optional<runzelka::KnownResult> {
    if (asked >= knownBattles) return std::nullopt;
    std::uint8_t choice = named[static_cast<std::size_t>(asked++)];
    const std::string& army = anchor->queue[choice % anchor->queue.size()];
    return runzelka::KnownResult{true, choice & 1 ? army : std::string("DRAW")};
  };
  runzelka::Plan plan = runzelka::MakePlan(*anchor, known, guesses, runzelka::OddsFrom(seen));
  std::size_t sure = 0;
  for (const auto& [key, chance] : plan.chances) {
    // No round lies beyond the bracket's longest chain.
    Require(chance.slack >= 0 && chance.height >= 0);
    if (chance.sure) {
      ++sure;
      continue;
    }
    Require(guesses);
    Require(chance.likelihood > 0 && chance.likelihood <= 1);
  }
  Require(sure <= static_cast<std::size_t>(knownBattles) + anchor->queue.size());
  Require(plan.unknown.size() <= plan.chances.size());
  for (const runzelka::PlannedBattle& battle : plan.unknown) {
    Require(plan.chances.contains(battle.key));
    Require(runzelka::IsPlainName(battle.south) && runzelka::IsPlainName(battle.north));
    Require(battle.turn >= anchor->turn);
    Require(battle.battle >= 1 && battle.battle <= anchor->battlesPerRound);
    Require(battle.key == runzelka::BattleKey(battle.files));
    Require(battle.files.at("tconf.dat") == anchor->config);
  }
  return 0;
}
