/*
 * Ends a tournament: it appends a rule of 68 dashes and the winner line to tstats.dat, pauses, and
 * only then writes 1 into final.dat.
 */
#include "tournament/tournament_end.h"

#include "files/tournament_files.h"

namespace zelka {

void EndTournament(RunContext& run, const Bytes& winnerText) {
  run.console.ClearScreen();
  run.console.SetTextColour(kYellow);
  run.console.ShowLine("The tournament is over... Processing Results...");
  const Bytes winnerLine = "The tournament winner is: " + winnerText;
  run.file.OpenForAppending(kReportFile);
  run.file.WriteTextLine(Bytes(68, '-'));
  run.file.WriteTextLine(winnerLine);
  run.file.Close();
  run.console.Pause(1);
  // The end mark comes last, once the report is complete.
  run.file.OpenForWriting(kFinalFile);
  run.file.WriteNumberLine(1);
  run.file.Close();
}

}  // namespace zelka
