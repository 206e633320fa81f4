#include "outside/vantrel/battle.h"

#include <algorithm>
#include <tuple>

namespace vantrel {
namespace {

// Share of a unit's strikes that cut a soldier down, in percent, before luck and defence.
constexpr std::uint64_t kKillRate = 25;

// Chance in percent, drawn as lowest + a number below spread: a strike's luck, a side's fortune
// in one round, and its generalship for the whole battle. The broad, long-lived draws keep a
// weaker army in with a chance; many soldiers alone would make the outcome near certain.
struct ChanceRange {
  std::uint64_t lowest;
  std::uint64_t spread;
};
constexpr ChanceRange kStrikeLuck{50, 101};
constexpr ChanceRange kRoundFortune{25, 151};
constexpr ChanceRange kGeneralship{50, 101};

struct Turn {
  int speed;
  std::uint64_t tiebreak;
  int side;
  int unit;
};

std::uint64_t Chance(Rng& rng, ChanceRange range) {
  return range.lowest + RandomBelow(rng, range.spread);
}

// A side breaks and flees once three quarters of its soldiers are down.
bool Routed(const std::vector<int>& standing, int startTotal) {
  return 4 * TotalSoldiers(standing) <= startTotal;
}

int PickTarget(Rng& rng, const std::vector<int>& standing) {
  // Bigger units are likelier to be in the way.
  auto pick =
      static_cast<int>(RandomBelow(rng, static_cast<std::uint64_t>(TotalSoldiers(standing))));
  for (int unit = 0;; ++unit) {
    if (pick < standing[unit]) return unit;
    pick -= standing[unit];
  }
}

int Kills(Rng& rng, const Unit& striker, int strikers, const Unit& target, std::uint64_t fortune) {
  std::uint64_t strength = static_cast<std::uint64_t>(strikers) * striker.attack *
                           Chance(rng, kStrikeLuck) * fortune * kKillRate;
  std::uint64_t resistance =
      static_cast<std::uint64_t>(striker.attack + target.defence) * 100 * 100 * 100;
  // The fraction left over kills one more soldier with its own chance, keeping small units
  // dangerous.
  std::uint64_t kills = strength / resistance;
  if (RandomBelow(rng, resistance) < strength % resistance) ++kills;
  return static_cast<int>(kills);
}

int ForcePower(const Army& army, const std::vector<int>& standing) {
  int power = 0;
  for (std::size_t unit = 0; unit < standing.size(); ++unit)
    power += standing[unit] * (army.units[unit].attack + army.units[unit].defence);
  return power;
}

}  // namespace

std::uint64_t NextRandom(Rng& rng) {
  std::uint64_t z = (rng.state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t RandomBelow(Rng& rng, std::uint64_t bound) {
  // Values below the threshold would favour the small remainders; draw again.
  std::uint64_t threshold = (0 - bound) % bound;
  while (true) {
    std::uint64_t value = NextRandom(rng);
    if (value >= threshold) return value % bound;
  }
}

std::uint64_t HashBytes(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

int TotalSoldiers(const std::vector<int>& counts) {
  int total = 0;
  for (int count : counts) total += count;
  return total;
}

BattleRecord FightBattle(const Army& south, const Army& north, Rng& rng) {
  const std::array<const Army*, 2> armies{&south, &north};
  BattleRecord record;
  std::array<int, 2> startTotal{};
  for (int side : {kSouth, kNorth}) {
    for (const Unit& unit : armies[side]->units) record.start[side].push_back(unit.count);
    startTotal[side] = TotalSoldiers(record.start[side]);
  }
  std::array<std::vector<int>, 2> standing = record.start;
  std::array<std::uint64_t, 2> generalship{Chance(rng, kGeneralship), Chance(rng, kGeneralship)};

  for (int round = 1; round <= kMaxRounds; ++round) {
    RoundReport report;
    std::array<std::uint64_t, 2> fortune{Chance(rng, kRoundFortune) * generalship[kSouth] / 100,
                                         Chance(rng, kRoundFortune) * generalship[kNorth] / 100};
    std::vector<Turn> turns;
    for (int side : {kSouth, kNorth})
      for (int unit = 0; unit < static_cast<int>(standing[side].size()); ++unit)
        if (standing[side][unit] > 0)
          turns.push_back({armies[side]->units[unit].speed, NextRandom(rng), side, unit});
    // The fastest strike first; equal speeds in a seeded order.
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
      return std::tie(b.speed, a.tiebreak, a.side, a.unit) <
             std::tie(a.speed, b.tiebreak, b.side, b.unit);
    });

    for (const Turn& turn : turns) {
      int strikers = standing[turn.side][turn.unit];
      if (strikers == 0) continue;  // cut down earlier in this round
      int enemy = 1 - turn.side;
      int target = PickTarget(rng, standing[enemy]);
      int kills = std::min(Kills(rng, armies[turn.side]->units[turn.unit], strikers,
                                 armies[enemy]->units[target], fortune[turn.side]),
                           standing[enemy][target]);
      standing[enemy][target] -= kills;
      report.lost[enemy] += kills;
      if (kills > report.hardest.kills) report.hardest = {turn.side, turn.unit, target, kills};
      if (Routed(standing[enemy], startTotal[enemy])) {
        report.standing = standing;
        record.rounds.push_back(report);
        record.winner = turn.side;
        record.ending = Ending::kRout;
        return record;
      }
    }
    report.standing = standing;
    record.rounds.push_back(report);
  }

  int southPower = ForcePower(south, standing[kSouth]);
  int northPower = ForcePower(north, standing[kNorth]);
  if (southPower != northPower) {
    record.winner = southPower > northPower ? kSouth : kNorth;
    record.ending = Ending::kStrongerForce;
  } else {
    record.winner = static_cast<int>(RandomBelow(rng, 2));
    record.ending = Ending::kCoin;
  }
  return record;
}

}  // namespace vantrel
