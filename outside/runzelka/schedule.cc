#include "outside/runzelka/schedule.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "files/disk.h"
#include "files/tournament_files.h"
#include "files/text_value_file.h"
#include "outside/runzelka/steps.h"
#include "tournament/result.h"

namespace runzelka {

namespace {

constexpr std::size_t kArmyTextWidth = 12;
// Beyond this a round is too long to be worth foreseeing; its battles are fought at their turn.
constexpr float kMostBattlesPerRound = 100000;

const std::string kTally = zelka::kTallyFile;
const std::string kCountdown = zelka::kCountdownFile;
const std::string kCommand = zelka::kBattleFile;

bool IsArmyText(const std::string& text) { return text.find('.') != std::string::npos; }

// zelka's number text is exact and slow to make; a plan needs the same few numbers again and
// again, so each plan keeps those it made.
class NumberTexts {
 public:
  const std::string& Of(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);  // by bits: -0 is not 0
    auto found = made_.find(bits);
    if (found == made_.end()) found = made_.emplace(bits, zelka::NumberText(value)).first;
    return found->second;
  }
  std::string Lines(std::initializer_list<float> values) {
    std::string bytes;
    for (float value : values) bytes += Of(value) + " \r\n";
    return bytes;
  }

 private:
  std::map<std::uint32_t, std::string> made_;
};

bool IsWhole(float value) { return std::isfinite(value) && std::floor(value) == value; }

// Beyond these a round's guesses are not worth foreseeing, and planning stays quick: at most so
// many tallies before one battle, none less likely than this, so many guesses in a plan.
constexpr std::size_t kMostTalliesPerBattle = 64;
constexpr double kLeastLikelihood = 1e-4;
constexpr std::size_t kMostGuesses = 2048;

// A tally a round may stand at before one of its battles.
struct Tally {
  float south = 0, north = 0;
  double likelihood = 1;
  unsigned lastNamed = 0;  // whom the latest result may have named, a bit per side
};

unsigned Bit(zelka::Side side) { return 1u << static_cast<unsigned>(side); }

// The round's winner whatever the `left` battles still to come bring, or nothing when they can
// still change it. At the close a tie goes to the north army only when the last result named it.
std::optional<zelka::Side> SettledWinner(const Tally& tally, int left) {
  if (tally.south > tally.north + static_cast<float>(left)) return zelka::Side::kSouth;
  if (tally.north > tally.south + static_cast<float>(left)) return zelka::Side::kNorth;
  if (left > 0 || tally.south != tally.north) return std::nullopt;
  if (tally.lastNamed == Bit(zelka::Side::kNorth)) return zelka::Side::kNorth;
  if ((tally.lastNamed & Bit(zelka::Side::kNorth)) == 0) return zelka::Side::kSouth;
  return std::nullopt;
}

// The same for every tally the round may stand at.
std::optional<zelka::Side> Settled(const std::vector<Tally>& tallies, int left) {
  if (tallies.empty()) return std::nullopt;
  std::optional<zelka::Side> settled = SettledWinner(tallies.front(), left);
  for (const Tally& tally : tallies)
    if (SettledWinner(tally, left) != settled) return std::nullopt;
  return settled;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> ResultText(const std::string& resultsBytes) {
  zelka::MemoryDisk disk;
  disk.files[zelka::kResultFile] = resultsBytes;
  zelka::TextValueFile file(disk);
  try {
    file.OpenForReading(zelka::kResultFile);
    std::string text = file.ReadText();
    file.Close();
    return text;
  } catch (const zelka::Failure&) {
    return std::nullopt;
  }
}

std::optional<Anchor> ReadAnchor(const std::map<std::string, std::string>& files, int step) {
  auto bytes = [&files](const std::string& name) -> const std::string* {
    auto found = files.find(name);
    return found == files.end() ? nullptr : &found->second;
  };
  for (const char* name : {zelka::kRosterFile, zelka::kTallyFile, zelka::kCountdownFile,
                           zelka::kConfigFile, zelka::kBattleFile})
    if (bytes(name) == nullptr) return std::nullopt;
  zelka::MemoryDisk disk;
  disk.files = files;
  zelka::TextValueFile file(disk);
  Anchor anchor;
  try {
    file.OpenForReading(zelka::kRosterFile);
    while (!file.AtEnd()) {
      std::string text = file.ReadText();
      if (!IsArmyText(text)) break;
      anchor.queue.push_back(zelka::ToFixedWidth(text, kArmyTextWidth));
    }
    file.Close();
    file.OpenForReading(zelka::kTallyFile);
    anchor.southWins = file.ReadNumber();
    anchor.northWins = file.ReadNumber();
    file.Close();
    file.OpenForReading(zelka::kCountdownFile);
    float countdown = file.ReadNumber();
    file.Close();
    file.OpenForReading(zelka::kConfigFile);
    anchor.videoMode = file.ReadNumber();
    anchor.battlesPerRound = file.ReadNumber();
    file.Close();
    anchor.config = *bytes(zelka::kConfigFile);
    const std::string& command = *bytes(kCommand);
    if (command == NoBattleFileBytes()) {
      // The round has just closed; the next run starts the new pair's first battle.
      anchor.battlesLeft = countdown - 1;
      anchor.turn = step + 1;
    } else {
      // Only a battle line can be foreseen; the due battle itself reports any other command.
      if (ReadBattleFile(command).kind != BattleFile::Kind::kBattle || !command.ends_with("\r\n"))
        return std::nullopt;
      anchor.battlesLeft = countdown;
      anchor.turn = step;
      anchor.due = std::map<std::string, std::string>{
          {kCommand, command}, {kTally, *bytes(kTally)}, {kCountdown, *bytes(kCountdown)}};
    }
  } catch (const zelka::Failure&) {
    return std::nullopt;
  }
  if (anchor.queue.size() < 2 || !IsWhole(anchor.battlesPerRound) ||
      anchor.battlesPerRound < 1 || anchor.battlesPerRound > kMostBattlesPerRound ||
      !IsWhole(anchor.battlesLeft) || anchor.battlesLeft < 0 ||
      anchor.battlesLeft >= anchor.battlesPerRound)
    return std::nullopt;
  return anchor;
}

std::string BattleKey(const std::map<std::string, std::string>& files) {
  std::string key;
  for (const auto& name : {kCommand, kTally, kCountdown}) {
    auto found = files.find(name);
    std::string bytes = found == files.end() ? "" : found->second;
    key += std::to_string(bytes.size()) + ":" + bytes;
  }
  return key;
}

bool FightsFirst(const PlannedBattle& one, const PlannedBattle& other) {
  if (one.chance.sure != other.chance.sure) return one.chance.sure;
  if (!one.chance.sure) {
    if (one.chance.decides != other.chance.decides) return one.chance.decides;
    if (one.chance.slack != other.chance.slack) return one.chance.slack < other.chance.slack;
    if (one.chance.likelihood != other.chance.likelihood)
      return one.chance.likelihood > other.chance.likelihood;
    if (one.chance.height != other.chance.height) return one.chance.height > other.chance.height;
  }
  return one.turn < other.turn;
}

CreditOdds OddsFrom(const CreditsSeen& seen) {
  // A few results' worth of belief that battles are coin tosses and that nobody is rarely named,
  // soon outweighed by what the battle program does.
  constexpr double kEachArmy = 1, kNobody = 0.1;
  double all = seen.south + seen.north + seen.nobody + 2 * kEachArmy + kNobody;
  return {(seen.south + kEachArmy) / all, (seen.north + kEachArmy) / all,
          (seen.nobody + kNobody) / all};
}

void CountCredit(CreditsSeen& seen, const std::string& resultText, const std::string& south,
                 const std::string& north) {
  switch (zelka::ArmyNamed(resultText, zelka::ToFixedWidth(south, kArmyTextWidth),
                           zelka::ToFixedWidth(north, kArmyTextWidth))) {
    case zelka::Side::kSouth:
      ++seen.south;
      break;
    case zelka::Side::kNorth:
      ++seen.north;
      break;
    case zelka::Side::kNobody:
      ++seen.nobody;
      break;
  }
}

Plan MakePlan(const Anchor& anchor,
              const std::function<std::optional<KnownResult>(const std::string& key)>& known,
              bool guesses, const CreditOdds& odds) {
  Plan plan;
  NumberTexts numbers;
  // The queue as it will be: the armies now in it, then each round's winner in turn; nothing
  // stands for a winner not yet known.
  std::vector<std::optional<std::string>> queue(anchor.queue.begin(), anchor.queue.end());
  int armies = static_cast<int>(anchor.queue.size());
  int rounds = armies - 1;
  // A round's winner joins the queue's back and fights in the round that takes that place.
  std::vector<int> height(rounds, 0);
  for (int round = rounds - 1; round >= 0; --round) {
    int next = (armies + round) / 2;
    height[round] = next < rounds ? height[next] + 1 : 0;
  }
  // How many rounds, one after another, lead to each place of the queue: none to an army in it.
  std::vector<int> level(anchor.queue.size(), 0);
  int longest = 0;
  for (int round = 0; round < rounds; ++round) {
    level.push_back(std::max(level[2 * round], level[2 * round + 1]) + 1);
    longest = std::max(longest, level.back() + height[round]);
  }
  std::size_t guessesListed = 0;
  int turn = anchor.turn;
  for (int round = 0; round < rounds; ++round) {
    const std::optional<std::string> south = queue[2 * round];
    const std::optional<std::string> north = queue[2 * round + 1];
    bool first = round == 0;
    float battlesLeft = first ? anchor.battlesLeft : anchor.battlesPerRound - 1;
    int battlesInRound = static_cast<int>(battlesLeft) + 1;
    std::optional<zelka::Side> winner;
    if (south && north && IsPlainName(zelka::TrimRight(*south)) &&
        IsPlainName(zelka::TrimRight(*north))) {
      std::string southName = zelka::TrimRight(*south);
      std::string northName = zelka::TrimRight(*north);
      std::string command = BattleFileBytes(southName, northName, numbers.Of(anchor.videoMode));
      std::vector<Tally> tallies = {
          {first ? anchor.southWins : 0, first ? anchor.northWins : 0, 1, 0}};
      bool sure = true;   // one tally, reached by known results only
      bool whole = true;  // no tally the round can reach was left out
      for (int i = 0; i < battlesInRound && !tallies.empty(); ++i, battlesLeft -= 1) {
        // A lead the battles left cannot overturn settles the round's winner early.
        if (whole && !winner) winner = Settled(tallies, battlesInRound - i);
        std::map<std::pair<float, float>, Tally> after;
        bool branched = false;
        for (const Tally& tally : tallies) {
          std::map<std::string, std::string> files;
          if (first && i == 0 && anchor.due) {
            files = *anchor.due;
          } else {
            files = {{kCommand, command},
                     {kTally, numbers.Lines({tally.south, tally.north})},
                     {kCountdown, numbers.Lines({battlesLeft})}};
          }
          std::string key = BattleKey(files);
          Chance chance;
          chance.sure = sure;
          chance.likelihood = sure ? 1.0 : tally.likelihood;
          chance.decides = height[round] == 0 || !SettledWinner(tally, battlesInRound - i);
          chance.height = height[round];
          chance.slack = longest - level[armies + round] - height[round];
          // The same inputs met again further on (an army listed twice) are the same battle.
          bool listed = plan.chances.try_emplace(key, chance).second;
          if (!sure) ++guessesListed;
          std::optional<KnownResult> result = known(key);
          if (!result && listed) {
            PlannedBattle battle;
            battle.key = key;
            battle.turn = turn + i;
            battle.battle = static_cast<int>(anchor.battlesPerRound - battlesLeft);
            battle.south = southName;
            battle.north = northName;
            battle.words = ReadBattleFile(files[kCommand]).words;
            battle.files = std::move(files);
            battle.files[zelka::kConfigFile] = anchor.config;
            battle.chance = chance;
            battle.southWins = tally.south;
            battle.northWins = tally.north;
            plan.unknown.push_back(std::move(battle));
          }
          auto add = [&after, &tally](zelka::Side named, double likelihood) {
            Tally next = tally;
            if (named == zelka::Side::kSouth) next.south += 1;
            if (named == zelka::Side::kNorth) next.north += 1;
            next.likelihood = 0;
            next.lastNamed = 0;
            Tally& merged = after.try_emplace({next.south, next.north}, next).first->second;
            merged.likelihood += likelihood;
            merged.lastNamed |= Bit(named);
          };
          if (result && result->finished) {
            if (result->resultText)
              add(zelka::ArmyNamed(*result->resultText, *south, *north), tally.likelihood);
            else
              whole = false;  // the tournament stops there if it comes to this battle
            continue;
          }
          branched = true;
          add(zelka::Side::kSouth, tally.likelihood * odds.south);
          add(zelka::Side::kNorth, tally.likelihood * odds.north);
          add(zelka::Side::kNobody, tally.likelihood * odds.nobody);
        }
        if (branched) sure = false;
        tallies.clear();
        for (const auto& [wins, tally] : after) tallies.push_back(tally);
        std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) {
          return a.likelihood > b.likelihood;
        });
        if (!sure) {
          // Only the likelier tallies are foreseen; the rest are fought at their turn if they
          // come.
          std::size_t kept = 0;
          bool room = guesses && guessesListed < kMostGuesses;
          while (room && kept < tallies.size() && kept < kMostTalliesPerBattle &&
                 tallies[kept].likelihood >= kLeastLikelihood)
            ++kept;
          if (kept < tallies.size()) {
            whole = false;
            tallies.resize(kept);
          }
        }
      }
      if (whole && !winner) winner = Settled(tallies, 0);
    }
    std::optional<std::string> joins;
    if (winner) joins = *winner == zelka::Side::kNorth ? north : south;
    queue.push_back(joins);
    // The closing run, then the run that starts the next pair's first battle.
    turn += battlesInRound + 1;
  }
  return plan;
}

}  // namespace runzelka
