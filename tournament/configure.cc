/*
 * Runs the console dialogue that chooses a video mode and the battles per round, then replaces
 * tconf.dat with the two values, video mode first. The video mode is kept as typed. The battles
 * value is asked again until its rounded value is odd and its raw value is at least 3. Only a
 * completed dialogue writes the file, so a failed or ended prompt leaves it as it was.
 */
#include "tournament/configure.h"

#include <cmath>

#include "files/tournament_files.h"

namespace zelka {

std::int32_t RoundedBattles(float battlesPerRound) {
  // nearbyint rounds by the current rounding mode, which by default sends ties to even: 2.5 gives
  // 2 and 3.5 gives 4.
  const double rounded = std::nearbyint(static_cast<double>(battlesPerRound));
  // The negated form also rejects NaN.
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0))
    throw Failure("battles per round: overflow");
  return static_cast<std::int32_t>(rounded);
}

void ConfigureTournament(RunContext& run) {
  Console& console = run.console;
  console.SetTextColour(kYellow);
  console.ClearScreen();
  console.ShowLine("   Video Mode:");
  console.SetTextColour(kBrightWhite);
  console.ShowLine("   0 = Shows battle in graphics mode.");
  console.ShowLine("   1 = Shows battle in text Mode.");
  console.ShowLine("   2 = Shows battle in Stealth Mode.");
  console.ShowLine("");
  console.SetTextColour(kLightBlue);
  console.DiscardKey();
  run.videoMode = console.PromptNumber("   Video Mode: (0,1,2): ");
  console.ShowLine("");
  console.ShowLine("");

  console.SetTextColour(kYellow);
  console.ShowLine("   Battles in a Round:");
  console.SetTextColour(kBrightWhite);
  console.ShowLine("   This is the number of battles for each round (Minimum of 3).");
  console.ShowLine("   Each round pairs off two armies for this number of battles.");
  console.ShowLine("   Please use an odd number. The best army from each round goes into");
  console.ShowLine("   later rounds.");
  console.ShowLine("");
  while (true) {
    console.SetTextColour(kLightBlue);
    console.DiscardKey();
    run.battlesPerRound =
        console.PromptNumber("   Battles in a Round (ODD Number Required, 3 or higher): ");
    // Oddness is tested first, on the rounded value, and the minimum then tests the raw value. 2.6
    // rounds to 3 and fails the minimum. 3.4 rounds to 3 and is stored as 3.4. -1 % 2 is -1, so -1
    // passes the oddness test and reaches the minimum message.
    if (RoundedBattles(run.battlesPerRound) % 2 == 0) {
      console.SetTextColour(kLightRed);
      console.ShowLine("  ODD Number required... Try again.");
      continue;
    }
    if (run.battlesPerRound < 3) {
      console.SetTextColour(kLightRed);
      console.ShowLine("  The minimum allowed is 3... Try again.");
      continue;
    }
    break;
  }

  console.ClearScreen();
  run.file.OpenForWriting(kConfigFile);
  run.file.WriteNumberLine(run.videoMode);
  run.file.WriteNumberLine(run.battlesPerRound);
  run.file.Close();
  console.SetTextColour(kBrightWhite);
  console.ShowLine("   done...");
  console.ShowLine("");
}

}  // namespace zelka
