/*
 * Reads and writes trun.bat, two CR LF lines, and maps runs of zelka to rounds and battles. A step
 * counts from 1: steps 1 to battlesPerRound start battles, the next one closes the round.
 */
#include "outside/runzelka/steps.h"

#include <algorithm>

#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

constexpr char kFirstLine[] = "@echo off";
constexpr char kBattleProgram[] = "vantrel";

int RunsPerRound(int battlesPerRound) { return battlesPerRound + 1; }

}  // namespace

BattleFile ReadBattleFile(const std::string& bytes) {
  BattleFile file;
  auto lines = CrLfLines(bytes);
  // Anything but two lines with the expected first line stays kMalformed. A final CR LF adds no
  // empty third line, since CrLfLines stops at the end of the bytes.
  if (lines.size() != 2 || lines[0] != kFirstLine) return file;
  file.line = lines[1];
  if (file.line == zelka::kNoBattle) {
    file.kind = BattleFile::Kind::kNoBattle;
    return file;
  }
  file.words = SplitOn(file.line, ' ');
  if (file.words.empty() || file.words[0] != kBattleProgram) {
    file.kind = BattleFile::Kind::kOther;
    file.words.clear();
    return file;
  }
  file.words.erase(file.words.begin());
  file.kind = BattleFile::Kind::kBattle;
  return file;
}

std::string NoBattleFileBytes() {
  return std::string(kFirstLine) + "\r\n" + zelka::kNoBattle + "\r\n";
}

std::string BattleFileBytes(const std::string& south, const std::string& north,
                            const std::string& videoModeText) {
  return std::string(kFirstLine) + "\r\n" + kBattleProgram + " " + south + " " + north + " 0" +
         videoModeText + " 1\r\n";
}

// Fewer than two armies take one run; 5 armies with 3 battles per round take 1 + 3 + 3*4 = 16.
int RunsOfZelka(int armies, int battlesPerRound) {
  return armies < 2
             ? 1
             : std::max(1, 1 + battlesPerRound + (armies - 2) * RunsPerRound(battlesPerRound));
}

// With 3 battles per round, step 5 is round 2, place 1, and step 4 is round 1, place 4, the
// closing run.
int RoundOfStep(int step, int battlesPerRound) {
  return (step - 1) / RunsPerRound(battlesPerRound) + 1;
}

int PlaceInRound(int step, int battlesPerRound) {
  return (step - 1) % RunsPerRound(battlesPerRound) + 1;
}

// Step 6 with 3 per round: 5/4*3 + 5%4 = 4, the battles of steps 1, 2, 3 and 5. StepOfBattle(1, 2,
// 3) gives 6 back.
int BattlesBeforeStep(int step, int battlesPerRound) {
  return (step - 1) / RunsPerRound(battlesPerRound) * battlesPerRound +
         (step - 1) % RunsPerRound(battlesPerRound);
}

int StepOfBattle(int roundsDone, int battle, int battlesPerRound) {
  return 1 + roundsDone * RunsPerRound(battlesPerRound) + battle - 1;
}

int StepClosingRound(int roundsDone, int battlesPerRound) {
  return roundsDone * RunsPerRound(battlesPerRound);
}

}  // namespace runzelka
