// Battles as Slurm job steps: a real one-node cluster, started by the test, runs every battle
// of a tournament through srun.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/program_run.h"
#include "tests/slurm_cluster.h"

namespace zelka::testing {
namespace {

TEST(BattlesOnACluster, RunAsJobStepsAndEndTheSameTournament) {
  ScratchDir single;
  LayOut(single, 5);
  ASSERT_EQ(Drive(single, {}).status, 0);

  SlurmCluster cluster;
  ScratchDir dir;
  LayOut(dir, 5);
  // Only the battles the tournament needs, so that each is one job step.
  ProgramResult result = Drive(
      dir, {"--jobs", "4", "--launcher", "srun --quiet -n1", "--no-guesses"},
      cluster.Environment());
  ASSERT_EQ(result.status, 0) << result.out << result.err << cluster.LogTails();
  EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
  EXPECT_NE(result.out.find("; taken in: 12 (12 fought ahead, 0 at their turn); thrown away: 0."),
            std::string::npos)
      << result.out;

  // Every battle was a job step of its own, run by the controller's node in its work folder.
  std::vector<SlurmStep> steps = cluster.Steps();
  std::string report = cluster.JobStepsReport();
  EXPECT_EQ(steps.size(), 12u) << report;
  std::set<std::string> ids;
  for (const SlurmStep& step : steps) {
    ids.insert(step.id);
    EXPECT_TRUE(step.id.ends_with(".0")) << report;
    EXPECT_EQ(step.command, ProgramPath("vantrel")) << report;
    EXPECT_TRUE(step.workDir.starts_with((dir.path() / "runzelka.work/").string())) << report;
    EXPECT_EQ(step.jobState, "COMPLETED") << report;
    EXPECT_EQ(step.exitCode, "0:0") << report;
    EXPECT_FALSE(step.cancelled) << report;
  }
  EXPECT_EQ(ids.size(), steps.size()) << report;
}

// Guesses on the tallies a round may come to fill the cluster's spare slots, each a job step of
// its own, and the tournament ends as with one job. The battles last long enough for guesses to
// pay past the time the cluster takes to start each one; the two times are shown, not checked.
TEST(BattlesOnACluster, GuessesAreJobStepsAndEndTheSameTournament) {
  ScratchDir single;
  LayOut(single, 13);
  ASSERT_EQ(Drive(single, {}).status, 0);

  ScratchDir tools;
  std::string battle =
      WriteScript(tools, "battle", "sleep 3\nexec \"" + ProgramPath("vantrel") + "\" \"$@\"");
  SlurmCluster cluster;
  std::map<bool, double> seconds;
  std::size_t fought = 0;
  for (bool guesses : {false, true}) {
    SCOPED_TRACE(guesses ? "guesses" : "no guesses");
    ScratchDir dir;
    LayOut(dir, 13);
    std::vector<std::string> args = {"--fast", "--jobs", "8", "--launcher", "srun --quiet -n1",
                                     "--battle", battle, guesses ? "--guesses" : "--no-guesses"};
    ProgramOptions options;
    options.environment = cluster.Environment();
    options.environment.push_back(kSeed);
    options.timeoutSeconds = 300;
    auto started = std::chrono::steady_clock::now();
    ProgramResult result = RunProgram(ProgramPath("runzelka"), args, dir.path(), options);
    seconds[guesses] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result.status, 0) << result.out << result.err << cluster.LogTails();
    EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
    std::size_t counts = result.out.find("Battles fought: ");
    ASSERT_NE(counts, std::string::npos) << result.out;
    std::cout << (guesses ? "guesses on:  " : "guesses off: ") << seconds[guesses] << " s; "
              << result.out.substr(counts, result.out.find('\n', counts) - counts) << "\n";
    int battles = 0, thrownAway = -1;
    std::sscanf(result.out.c_str() + counts, "Battles fought: %d; taken in: %*d (%*d fought ahead, "
                "%*d at their turn); thrown away: %d.", &battles, &thrownAway);
    EXPECT_EQ(battles, 36 + thrownAway) << result.out;
    if (guesses) {
      EXPECT_GT(thrownAway, 0) << result.out;
    } else {
      EXPECT_EQ(thrownAway, 0) << result.out;
    }
    fought += static_cast<std::size_t>(battles);
  }
  // Each battle is a job step of its own, guesses too; a guess thrown away before srun had its
  // step made none.
  std::size_t steps = cluster.Steps().size();
  EXPECT_LE(steps, fought) << cluster.JobStepsReport();
  EXPECT_GT(steps, 2u * 36) << cluster.JobStepsReport();
}

}  // namespace
}  // namespace zelka::testing
