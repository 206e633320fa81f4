/*
 * Turns the battle just fought into tally points, and when the round closes, into a report line
 * and a winner placed behind the queue. ReadBattleOutcome reads its files before any write.
 * RecordResult needs the roster loaded, with slotIndex one past the last loaded line, and it ends
 * by writing the tally.
 */
#include "tournament/result.h"

#include "files/tournament_files.h"

namespace zelka {

namespace {

constexpr std::size_t kWinsWidth = 3;

}  // namespace

BattleOutcome ReadBattleOutcome(RunContext& run) {
  BattleOutcome outcome;
  run.file.OpenForReading(kResultFile);
  outcome.resultText = run.file.ReadText();
  run.file.Close();
  // After a round close trun.bat started nothing, and results.dat still holds the last
  // round's battle: it must not count again.
  if (run.disk.Exists(kBattleFile)) {
    run.file.OpenForReading(kBattleFile);
    // The first line is skipped. Only a second line equal to kNoBattle marks the battle as not
    // fought, so a short or missing file counts as fought.
    if (!run.file.AtEnd()) run.file.ReadText();
    if (!run.file.AtEnd()) outcome.battleFought = run.file.ReadText() != kNoBattle;
    run.file.Close();
  }
  return outcome;
}

Side ArmyNamed(const Bytes& resultText, const ArmyName& south, const ArmyName& north) {
  if (resultText.empty()) return Side::kNobody;
  // An exact name first: A.WAR must not count for AA.WAR, nor MY.WAR for ENEMY.WAR.
  if (resultText == TrimRight(south)) return Side::kSouth;
  if (resultText == TrimRight(north)) return Side::kNorth;
  // Containment looks for the result text inside the 12-byte names. With ENEMY.WAR south and
  // MY.WAR north, "MY" and ".WAR" are both found in the south name first.
  if (Contains(south, resultText)) return Side::kSouth;
  if (Contains(north, resultText)) return Side::kNorth;
  return Side::kNobody;
}

void WarnIfSameFile(RunContext& run) {
  if (run.armies[1] != run.armies[2]) return;
  run.console.SetTextColour(kLightRed);
  run.console.ClearScreen();
  run.console.ShowLine("Same file?");
  run.console.Pause(0);
}

void RecordResult(RunContext& run, const BattleOutcome& outcome) {
  const ArmyName& south = run.armies[1];
  const ArmyName& north = run.armies[2];
  const Side named = ArmyNamed(outcome.resultText, south, north);
  bool noOpponent = false;
  if (!IsArmyText(north)) {
    noOpponent = true;
  } else if (outcome.battleFought) {
    if (named == Side::kSouth) run.southWins += 1;
    if (named == Side::kNorth) run.northWins += 1;
  }
  WarnIfSameFile(run);

  // The winner is always one of the pair, so the queue never loses or doubles an army.
  ArmyName roundWinner = south;
  // A level tally goes to north only when this step's result named north; otherwise south keeps
  // it. The winner is chosen before the close's corrections below.
  if (run.southWins > run.northWins) roundWinner = south;
  else if (run.northWins > run.southWins) roundWinner = north;
  else if (named == Side::kNorth) roundWinner = north;

  if (run.roundClosing == 1) {
    if (noOpponent) run.northWins -= 1;
    // With 3 battles per round, a 2:2 tally is reported as 2:1.
    if (run.northWins + run.southWins > run.battlesPerRound) run.northWins -= 1;
    const Bytes southField = ToFixedWidth(NumberText(run.southWins), kWinsWidth);
    const Bytes northField = ToFixedWidth(NumberText(run.northWins), kWinsWidth);
    const Bytes roundLine = "Battles won:        " + south + " " + southField +
                            "      vs      " + north + " " + northField;
    run.file.OpenForAppending(kReportFile);
    run.file.WriteTextLine(roundLine);
    run.file.Close();
    // slotIndex is one past the last loaded line, so this is the slot of the last line, the
    // terminator. Lines A, B, C, D and a terminator give slotIndex 6, and the winner goes into
    // slot 5.
    run.armies[Slot(run.slotIndex) - 1] = ToFixedWidth(roundWinner, kArmyNameWidth);
    run.southWins = 0;
    run.northWins = 0;
  }

  WriteTally(run);
}

void WriteTally(RunContext& run) {
  run.file.OpenForWriting(kTallyFile);
  run.file.WriteNumberLine(run.southWins);
  run.file.WriteNumberLine(run.northWins);
  run.file.Close();
}

}  // namespace zelka
