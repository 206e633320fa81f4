// runzelka as a Slurm batch job on a real one-node cluster, its battles job steps of the
// allocation: requeued while battles run, and a battle's step cancelled. Both must end with the
// files of the uninterrupted tournament.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/program_run.h"
#include "tests/slurm_cluster.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kArmies = 5;

struct BatchJob {
  std::string id;
  fs::path output;  // what the driver said, over every run of the job
};

// The batch script as the README gives it: the driver is the script, by exec, with the one
// command that starts or goes on. Battles take a second, so that they can be caught running.
BatchJob Submit(const SlurmCluster& cluster, const ScratchDir& dir, const ScratchDir& tools,
                const std::vector<std::string>& sbatchOptions) {
  std::string battle = WriteScript(tools, "battle", "sleep 1\nexec \"$REAL_VANTREL\" \"$@\"");
  tools.Write("cup.sbatch", "#!/bin/sh\nexec " + ProgramPath("runzelka") +
                                " --fast --resume-or-start --jobs 3 --launcher \"srun --quiet "
                                "-n1 --exact\" --battle " + battle + " " + dir.path().string() +
                                "\n");
  ProgramOptions options;
  options.environment = {kSeed, "REAL_VANTREL=" + ProgramPath("vantrel")};
  std::vector<std::string> args = {"--parsable", "--ntasks=3", "--open-mode=append",
                                   "--output=" + (tools.path() / "slurm-%j.out").string()};
  args.insert(args.end(), sbatchOptions.begin(), sbatchOptions.end());
  args.push_back((tools.path() / "cup.sbatch").string());
  ProgramResult submitted = cluster.Client("sbatch", args, tools.path(), options);
  if (submitted.status != 0)
    throw std::runtime_error("sbatch failed: " + submitted.out + submitted.err);
  std::string id = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
  return {id, tools.path() / ("slurm-" + id + ".out")};
}

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Waits until the job has battle steps running and the driver has taken in `takenIn` battles
// (so that it stops in the middle of the tournament); gives the id of one running step.
std::string RunningBattleStep(const SlurmCluster& cluster, const BatchJob& job, int takenIn) {
  static const std::regex battleStep("^\\d+\\.\\d+$");
  auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < giveUp) {
    std::string said = Read(job.output);
    int taken = 0;
    for (std::size_t at = 0; (at = said.find(": took in ", at)) != std::string::npos; ++at)
      ++taken;
    ProgramResult steps = cluster.Client(
        "squeue", {"--noheader", "--steps", "--jobs=" + job.id, "--format=%i"}, "/");
    std::istringstream lines(steps.out);
    for (std::string line; std::getline(lines, line);)
      if (taken >= takenIn && std::regex_match(line, battleStep)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("no battle step ran: " + Read(job.output) + cluster.LogTails());
}

std::map<std::string, std::string> Ended(const SlurmCluster& cluster, const BatchJob& job) {
  auto giveUp = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < giveUp) {
    auto fields = cluster.Job(job.id);
    const std::string& state = fields["JobState"];
    if (state == "COMPLETED" || state == "FAILED" || state == "CANCELLED" ||
        state == "TIMEOUT" || state == "NODE_FAIL")
      return fields;
    // A requeued job waits two minutes before it may start again; a test need not.
    if (state == "PENDING" && fields["Reason"] == "BeginTime") {
      ProgramResult now =
          cluster.Client("scontrol", {"update", "JobId=" + job.id, "StartTime=now"}, "/");
      if (now.status != 0) throw std::runtime_error("cannot start the job now: " + now.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string fields;
  for (const auto& [key, value] : cluster.Job(job.id)) fields += key + "=" + value + " ";
  throw std::runtime_error("the job did not end: " + fields + "\n" + Read(job.output) +
                           cluster.LogTails());
}

std::map<std::string, std::string> UninterruptedFiles() {
  ScratchDir single;
  LayOut(single, kArmies);
  ProgramResult result = Drive(single, {});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return TournamentFiles(single);
}

TEST(UnattendedOnACluster, ARequeuedBatchJobEndsTheSameTournament) {
  const auto expected = UninterruptedFiles();
  SlurmCluster cluster;
  ScratchDir dir, tools;
  LayOut(dir, kArmies);
  BatchJob job = Submit(cluster, dir, tools, {"--requeue"});
  RunningBattleStep(cluster, job, 2);
  ProgramResult requeued = cluster.Client("scontrol", {"requeue", job.id}, "/");
  ASSERT_EQ(requeued.status, 0) << requeued.out << requeued.err;

  auto fields = Ended(cluster, job);
  std::string said = Read(job.output);
  EXPECT_EQ(fields["JobState"], "COMPLETED") << said << cluster.LogTails();
  EXPECT_EQ(fields["ExitCode"], "0:0");
  // The controller ran the job twice.
  EXPECT_EQ(fields["Restarts"], "1");
  // The first run stopped itself on Slurm's SIGTERM, within the cluster's 2 s before SIGKILL.
  EXPECT_NE(said.find("runzelka: stopped by SIGTERM at step "), std::string::npos) << said;
  EXPECT_NE(said.find("Going on with the tournament in "), std::string::npos) << said;
  EXPECT_NE(said.find("\nWinner: "), std::string::npos) << said;
  EXPECT_EQ(TournamentFiles(dir), expected);
  EXPECT_FALSE(dir.Exists("runzelka.work"));
}

TEST(UnattendedOnACluster, ABattleWhoseStepIsCancelledIsFoughtAgain) {
  const auto expected = UninterruptedFiles();
  SlurmCluster cluster;
  ScratchDir dir, tools;
  LayOut(dir, kArmies);
  BatchJob job = Submit(cluster, dir, tools, {});
  std::string step = RunningBattleStep(cluster, job, 0);
  ProgramResult cancelled = cluster.Client("scancel", {step}, "/");
  ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;

  auto fields = Ended(cluster, job);
  std::string said = Read(job.output);
  EXPECT_EQ(fields["JobState"], "COMPLETED") << said << cluster.LogTails();
  EXPECT_EQ(fields["Restarts"], "0");
  EXPECT_NE(said.find("); fighting it again, retry 1 of 2."), std::string::npos) << said;
  std::string retries = dir.Read("runzelka.log/retries.log");
  EXPECT_EQ(std::count(retries.begin(), retries.end(), '\n'), 1) << retries;
  EXPECT_EQ(TournamentFiles(dir), expected);
  bool seenCancelled = false;
  for (const SlurmStep& seen : cluster.Steps()) seenCancelled |= seen.id == step && seen.cancelled;
  EXPECT_TRUE(seenCancelled) << cluster.JobStepsReport();
}

}  // namespace
}  // namespace zelka::testing
