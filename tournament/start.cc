/*
 * Begins a tournament: it zeroes and writes the tally, writes round 1's countdown, lists the army
 * files into the queue, replaces the report with its header and commands the first battle. With
 * fewer than two armies, WriteRoster ends the tournament, so the old report is not replaced and
 * trun.bat is not written.
 */
#include "tournament/start.h"

#include "files/tournament_files.h"
#include "tournament/battle_status.h"
#include "tournament/result.h"
#include "tournament/roster.h"

namespace zelka {

void StartTournament(RunContext& run) {
  run.console.SetTextColour(kBrightWhite);
  run.armies.Clear();
  run.southWins = 0;
  run.northWins = 0;
  WriteTally(run);

  // Round 1's countdown: the battles still to be recorded after the first one.
  run.battlesPerRound -= 1;
  run.console.PlaceCursor(9, 1);
  run.console.ShowLine("   Tournament Mode... Initializing... Processing...");
  // Only fewer than 1 battle per round gets here: 0 gives -1, the round closes at once, and 0 is
  // written.
  if (run.battlesPerRound < 0) {
    run.roundClosing = 1;
    run.battlesPerRound += 1;
  }
  run.file.OpenForWriting(kCountdownFile);
  run.file.WriteNumberLine(run.battlesPerRound);
  run.file.Close();
  ShowBattleStatus(run, run.battlesPerRound + 1);
  run.console.Pause(2);

  BuildRoster(run);
  const ArmyName southName = run.armies[1];
  const ArmyName northName = run.armies[2];
  if (WriteRoster(run)) return;

  run.file.OpenForWriting(kReportFile);
  for (const char* line : kReportHeader) run.file.WriteTextLine(line);
  run.file.Close();
  WriteBattleCommand(run, southName, northName, true);
}

}  // namespace zelka
