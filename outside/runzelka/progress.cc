/*
 * Prints the driver's progress to standard output. ShowProgress writes one line per step: the
 * step, its round, and either the first two entries of the battle about to be fought or that the
 * round is decided, followed by an estimate of the time left. ShowReport echoes tstats.dat and
 * picks the winner out of it.
 */
#include "outside/runzelka/progress.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "outside/runzelka/files.h"
#include "outside/runzelka/steps.h"
#include "outside/runzelka/text.h"

namespace runzelka {

namespace {

// Averages the elapsed time per step already done and scales it by the steps left. The result is
// empty until a step is done or while the total is zero, so there is never a division by zero.
std::string TimeLeft(const Session& session) {
  const Tournament& tournament = session.tournament;
  const Pace& pace = session.pace;
  if (pace.stepsDone == 0 || tournament.total == 0) return "";
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pace.since).count();
  // The current step counts as left. Example: 10 s over 5 steps, at step 8 of 12, gives 2 s × 5 =
  // 10 s. The value is clamped at 0 once the step passes the total.
  int stepsLeft = std::max(0, tournament.total - tournament.step + 1);
  return " (about " + Duration(elapsed / pace.stepsDone * stepsLeft) + " left)";
}

}  // namespace

void ShowProgress(const Session& session, const std::optional<std::vector<std::string>>& fight) {
  const Tournament& tournament = session.tournament;
  int round = RoundOfStep(tournament.step, tournament.battlesPerRound);
  int place = PlaceInRound(tournament.step, tournament.battlesPerRound);
  std::string line = "Step " + std::to_string(tournament.step) + " of " +
                     std::to_string(tournament.total) + ": round " + std::to_string(round) +
                     " of " + std::to_string(std::max(1, tournament.armies - 1));
  if (fight) {
    // Shows at most the first two entries of the fight, fewer if it holds fewer.
    auto pairEnd = fight->begin() + std::min<std::size_t>(2, fight->size());
    std::vector<std::string> pair(fight->begin(), pairEnd);
    line += ", battle " + std::to_string(place) + " of " +
            std::to_string(tournament.battlesPerRound) + ": " + Printable(Join(pair, " vs "));
  } else {
    line += " is decided";
  }
  std::cout << line << TimeLeft(session) << std::endl;
}

void ShowReport(const Session& session) {
  auto report = ReadWholeFile("tstats.dat");
  std::string winner;
  constexpr std::string_view kWinnerLine = "The tournament winner is: ";
  std::cout << "The tournament in " << Printable(session.directory) << " is over.\n\n";
  for (const auto& line : CrLfLines(report.value_or(""))) {
    std::cout << Printable(line) << '\n';
    // The winner is the trimmed text after the prefix. With no such line, or no tstats.dat
    // (value_or("") yields no lines), the summary reads "none".
    if (line.starts_with(kWinnerLine)) winner = Trimmed(line.substr(kWinnerLine.size()));
  }
  std::cout << "\nWinner: " << (winner.empty() ? "none, there was no army" : Printable(winner))
            << std::endl;
}

}  // namespace runzelka
