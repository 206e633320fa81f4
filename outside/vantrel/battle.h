#pragma once
// One battle between two armies, fought in rounds with seeded chance.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "outside/vantrel/army.h"

namespace vantrel {

// splitmix64: fixed and portable, so a seed gives the same battle on every build.
struct Rng {
  std::uint64_t state = 0;
};
std::uint64_t NextRandom(Rng& rng);
// A number from 0 to bound - 1, without modulo bias.
std::uint64_t RandomBelow(Rng& rng, std::uint64_t bound);

// FNV-1a, 64 bits; chain calls to hash several pieces.
constexpr std::uint64_t kHashStart = 14695981039346656037ull;
std::uint64_t HashBytes(std::uint64_t hash, std::string_view bytes);

constexpr int kSouth = 0;
constexpr int kNorth = 1;
constexpr int kMaxRounds = 8;

enum class Ending { kRout, kStrongerForce, kCoin };

struct Blow {
  int side = -1;  // -1: nobody struck home
  int unit = 0;
  int target = 0;
  int kills = 0;
};

struct RoundReport {
  std::array<std::vector<int>, 2> standing;  // soldiers per unit after the round
  std::array<int, 2> lost{};
  Blow hardest;
};

struct BattleRecord {
  std::array<std::vector<int>, 2> start;
  std::vector<RoundReport> rounds;
  int winner = kSouth;
  Ending ending = Ending::kRout;
};

BattleRecord FightBattle(const Army& south, const Army& north, Rng& rng);

int TotalSoldiers(const std::vector<int>& counts);

}  // namespace vantrel
