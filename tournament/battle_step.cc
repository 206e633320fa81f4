#include "tournament/battle_step.h"

#include <utility>

#include "files/tournament_files.h"
#include "tournament/battle_status.h"
#include "tournament/result.h"
#include "tournament/roster.h"
#include "tournament/tournament_end.h"

namespace zelka {

namespace {

// The first two items of warlist.dat: the first army and the second, or a terminator.
std::pair<Bytes, Bytes> ReadFrontPair(RunContext& run) {
  run.file.OpenForReading(kRosterFile);
  Bytes firstLine = run.file.ReadText();
  Bytes secondLine = run.file.ReadText();
  run.file.Close();
  return {firstLine, secondLine};
}

}  // namespace

void ContinueTournament(RunContext& run) {
  run.console.SetTextColour(kBrightWhite);
  // One read of the roster gives the front pair for the end test and the queue after it.
  const std::vector<Bytes> rosterLines = ReadRosterLines(run);
  if (!IsArmyText(rosterLines[1])) return EndTournament(run, rosterLines[0]);
  run.armies.Clear();
  run.file.OpenForReading(kCountdownFile);
  float battlesLeft = run.file.ReadNumber();
  run.file.Close();
  // Everything the step needs is read before its first write, so a failed read leaves every
  // file as it was and the step can simply be repeated.
  const BattleOutcome outcome = ReadBattleOutcome(run);
  LoadRoster(run, rosterLines);

  ShowBattleStatus(run, battlesLeft);
  battlesLeft -= 1;
  run.console.Pause(2);
  if (battlesLeft < 0) {
    run.roundClosing = 1;
    battlesLeft = run.battlesPerRound;
  }
  run.file.OpenForWriting(kCountdownFile);
  run.file.WriteNumberLine(battlesLeft);
  run.file.Close();

  RecordResult(run, outcome);
  if (WriteRoster(run)) return;
  auto [firstLine, secondLine] = ReadFrontPair(run);
  if (!IsArmyText(secondLine)) return EndTournament(run, firstLine);

  const ArmyName southName = run.armies[1];
  const ArmyName northName = run.armies[2];
  WarnIfSameFile(run);
  WriteBattleCommand(run, southName, northName, run.roundClosing == 0);
}

}  // namespace zelka
