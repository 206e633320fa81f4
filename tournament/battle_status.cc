/*
 * Shows the status row a tournament step prints and writes trun.bat, whose second line either
 * starts the next battle or starts none. Both read their numbers from the RunContext, and
 * WriteBattleCommand also leaves the chosen line in battleCommand.
 */
#include "tournament/battle_status.h"

#include "files/tournament_files.h"

namespace zelka {

void ShowBattleStatus(RunContext& run, float battlesShown) {
  Console& console = run.console;
  console.PlaceCursor(10, 1);
  console.ShowText("   Tournament Mode... Battles left in round:");
  console.ShowNumber(battlesShown);
  console.ShowText("     S:");
  console.ShowNumber(run.southWins);
  console.ShowText("N:");
  console.ShowNumberLine(run.northWins);
}

void WriteBattleCommand(RunContext& run, const ArmyName& southName, const ArmyName& northName,
                        bool startsBattle) {
  // The video mode's number text follows " 0" directly: mode 2 gives "0 2 1", and mode -1 gives
  // "0-1 1".
  run.battleCommand = "vantrel " + TrimRight(southName) + " " + TrimRight(northName) + " 0" +
                      NumberText(run.videoMode) + " 1";
  if (!startsBattle) run.battleCommand = kNoBattle;
  run.file.OpenForWriting(kBattleFile);
  run.file.WriteTextLine("@echo off");
  run.file.WriteTextLine(run.battleCommand);
  run.file.Close();
}

}  // namespace zelka
