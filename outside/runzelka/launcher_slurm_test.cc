// Battles as Slurm job steps: a real one-node cluster, started by the test, runs every battle
// of a tournament through srun.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "outside/runzelka/driver_testing.h"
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
  ProgramResult result =
      Drive(dir, {"--jobs", "4", "--launcher", "srun --quiet -n1"}, cluster.Environment());
  ASSERT_EQ(result.status, 0) << result.out << result.err << cluster.LogTails();
  EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
  EXPECT_NE(result.out.find("Battles fought ahead and taken in: 12; fought at their turn: 0."),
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

}  // namespace
}  // namespace zelka::testing
