#include "outside/runzelka/schedule.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "files/disk.h"
#include "files/text_value_file.h"
#include "tournament/result.h"

namespace runzelka {

namespace {

constexpr std::size_t kArmyTextWidth = 12;
// Beyond this a round is too long to be worth foreseeing; its battles are fought at their turn.
constexpr float kMostBattlesPerRound = 100000;

const std::string kTally = "batstat.dat";
const std::string kCountdown = "tround.dat";
const std::string kCommand = "trun.bat";

bool IsArmyText(const std::string& text) { return text.find('.') != std::string::npos; }

// zelka's number text is exact and slow to make; a plan needs the same few numbers again and
// again.
const std::string& NumberText(float value) {
  static std::map<std::uint32_t, std::string> made;  // by bits: -0 is not 0
  auto bits = std::bit_cast<std::uint32_t>(value);
  auto found = made.find(bits);
  if (found == made.end()) found = made.emplace(bits, zelka::NumberText(value)).first;
  return found->second;
}

std::string NumberLines(std::initializer_list<float> values) {
  std::string bytes;
  for (float value : values) bytes += NumberText(value) + " \r\n";
  return bytes;
}

// trun.bat as zelka writes it for this pair.
std::string CommandFile(const std::string& south, const std::string& north, float videoMode) {
  return "@echo off\r\nvantrel " + south + " " + north + " 0" + NumberText(videoMode) +
         " 1\r\n";
}

std::vector<std::string> CommandWords(const std::string& commandFile) {
  std::string line = commandFile.substr(commandFile.find("\r\n") + 2);
  line = line.substr(0, line.find("\r\n"));
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool IsWhole(float value) { return std::isfinite(value) && std::floor(value) == value; }

}  // namespace

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::string> ResultText(const std::string& resultsBytes) {
  zelka::MemoryDisk disk;
  disk.files["results.dat"] = resultsBytes;
  zelka::TextValueFile file(disk);
  try {
    file.OpenForReading("results.dat");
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
  for (const char* name : {"warlist.dat", "batstat.dat", "tround.dat", "tconf.dat", "trun.bat"})
    if (bytes(name) == nullptr) return std::nullopt;
  zelka::MemoryDisk disk;
  disk.files = files;
  zelka::TextValueFile file(disk);
  Anchor anchor;
  try {
    file.OpenForReading("warlist.dat");
    while (!file.AtEnd()) {
      std::string text = file.ReadText();
      if (!IsArmyText(text)) break;
      anchor.queue.push_back(zelka::ToFixedWidth(text, kArmyTextWidth));
    }
    file.Close();
    file.OpenForReading("batstat.dat");
    anchor.southWins = file.ReadNumber();
    anchor.northWins = file.ReadNumber();
    file.Close();
    file.OpenForReading("tround.dat");
    float countdown = file.ReadNumber();
    file.Close();
    file.OpenForReading("tconf.dat");
    anchor.videoMode = file.ReadNumber();
    anchor.battlesPerRound = file.ReadNumber();
    file.Close();
    anchor.config = *bytes("tconf.dat");
    const std::string& command = *bytes("trun.bat");
    if (command == "@echo off\r\necho off\r\n") {
      // The round has just closed; the next run starts the new pair's first battle.
      anchor.battlesLeft = countdown - 1;
      anchor.turn = step + 1;
    } else {
      // Only a battle line can be foreseen; the due battle itself reports any other command.
      if (!command.starts_with("@echo off\r\nvantrel ") || !command.ends_with("\r\n"))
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

Plan MakePlan(const Anchor& anchor,
              const std::function<std::optional<KnownResult>(const std::string& key)>& known) {
  Plan plan;
  // The queue as it will be: the armies now in it, then each round's winner in turn; nothing
  // stands for a winner not yet known.
  std::vector<std::optional<std::string>> queue(anchor.queue.begin(), anchor.queue.end());
  int rounds = static_cast<int>(anchor.queue.size()) - 1;
  int turn = anchor.turn;
  for (int round = 0; round < rounds; ++round) {
    const auto& south = queue[2 * round];
    const auto& north = queue[2 * round + 1];
    bool first = round == 0;
    float battlesLeft = first ? anchor.battlesLeft : anchor.battlesPerRound - 1;
    int battlesInRound = static_cast<int>(battlesLeft) + 1;
    std::optional<std::string> winner;
    if (south && north) {
      std::string southName = zelka::TrimRight(*south);
      std::string northName = zelka::TrimRight(*north);
      float southWins = first ? anchor.southWins : 0;
      float northWins = first ? anchor.northWins : 0;
      zelka::Side named = zelka::Side::kNobody;
      bool decided = IsPlainName(southName) && IsPlainName(northName);
      std::string command = CommandFile(southName, northName, anchor.videoMode);
      for (int i = 0; decided && i < battlesInRound; ++i, battlesLeft -= 1) {
        std::map<std::string, std::string> files;
        if (first && i == 0 && anchor.due) {
          files = *anchor.due;
        } else {
          files = {{kCommand, command},
                   {kTally, NumberLines({southWins, northWins})},
                   {kCountdown, NumberLines({battlesLeft})}};
        }
        std::string key = BattleKey(files);
        std::optional<KnownResult> result = known(key);
        plan.keys.push_back(key);
        if (!result) {
          PlannedBattle battle;
          battle.key = key;
          battle.turn = turn + i;
          battle.battle = static_cast<int>(anchor.battlesPerRound - battlesLeft);
          battle.south = southName;
          battle.north = northName;
          battle.words = CommandWords(files[kCommand]);
          battle.files = std::move(files);
          battle.files["tconf.dat"] = anchor.config;
          plan.unknown.push_back(std::move(battle));
        }
        if (!result || !result->finished || !result->resultText) {
          decided = false;
          break;
        }
        named = zelka::ArmyNamed(*result->resultText, *south, *north);
        if (named == zelka::Side::kSouth) southWins += 1;
        if (named == zelka::Side::kNorth) northWins += 1;
      }
      // The winner is always one of the pair: more wins, else the one the last result named,
      // else the south army.
      if (decided) {
        winner = *south;
        if (northWins > southWins || (northWins == southWins && named == zelka::Side::kNorth))
          winner = *north;
      }
    }
    queue.push_back(winner);
    // The closing run, then the run that starts the next pair's first battle.
    turn += battlesInRound + 1;
  }
  return plan;
}

}  // namespace runzelka
