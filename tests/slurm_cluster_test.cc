// The test cluster itself: commands run through srun as job steps the controller knows about,
// several at once, with their exit status and working directory, a signalled srun cancels its
// step, and two clusters run side by side and leave nothing behind.

#include "tests/slurm_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

extern char** environ;

namespace zelka {
namespace {

namespace fs = std::filesystem;
using testing::FindOnPath;
using testing::ProcessesWorkingIn;
using testing::ProgramResult;
using testing::ScratchDir;
using testing::SlurmCluster;
using testing::SlurmStep;

// srun started without waiting for it, in a process group of its own as the driver starts a
// battle, its output in `dir`/srun-<tag>.out and .err.
pid_t StartSrun(const SlurmCluster& cluster, const std::vector<std::string>& args,
                const fs::path& dir, const std::string& tag) {
  std::vector<std::string> words{FindOnPath("srun")};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "SLURM_CONF=", 11) != 0) environment.push_back(*entry);
  for (const auto& setting : cluster.Environment()) environment.push_back(setting);
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::string out = (dir / ("srun-" + tag + ".out")).string();
  std::string err = (dir / ("srun-" + tag + ".err")).string();

  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (child > 0) setpgid(child, child);
  return child;
}

// The exit status (128 + signal for a killed one), or nothing if it has not ended in time; then
// it is killed.
std::optional<int> AwaitEnd(pid_t child, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The processes working in `dir` but srun itself: the program it runs there.
std::vector<pid_t> TasksIn(const fs::path& dir, pid_t srun) {
  std::vector<pid_t> tasks = ProcessesWorkingIn(dir);
  std::erase(tasks, srun);
  return tasks;
}

bool Eventually(const std::function<bool()>& holds, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SlurmCluster, RunsCommandsAsJobSteps) {
  SlurmCluster cluster;
  ScratchDir work;

  ProgramResult one =
      cluster.Client("srun", {"--quiet", "-n1", "/bin/sh", "-c", "pwd; echo hi"}, work.path());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, work.path().string() + "\nhi\n");
  EXPECT_EQ(one.err, "");

  // Each waits until all four have started: they pass only when the node runs them at once.
  const std::string together =
      "touch started.$SLURM_JOB_ID; n=0;"
      " while [ \"$(ls started.* | wc -l)\" -lt 4 ]; do"
      "   n=$((n + 1)); [ $n -gt 400 ] && exit 1; sleep 0.05;"
      " done";
  std::vector<pid_t> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(StartSrun(cluster, {"--quiet", "-n1", "/bin/sh", "-c", together}, work.path(),
                             std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    std::optional<int> status = AwaitEnd(runs[i], 60);
    EXPECT_EQ(status, 0) << Read(work.path() / ("srun-" + std::to_string(i) + ".err"));
  }

  ProgramResult failing =
      cluster.Client("srun", {"--quiet", "-n1", "/bin/sh", "-c", "echo out; exit 3"}, work.path());
  EXPECT_EQ(failing.status, 3);
  EXPECT_EQ(failing.out, "out\n");
  // --quiet leaves srun's own line about the failed task on its standard error.
  EXPECT_EQ(failing.err, "srun: error: localhost: task 0: Exited with exit code 3\n");

  std::vector<SlurmStep> steps = cluster.Steps();
  const std::string report = cluster.JobStepsReport() + cluster.LogTails();
  ASSERT_EQ(steps.size(), 6u) << report;
  std::set<std::string> ids;
  for (size_t i = 0; i < steps.size(); ++i) {
    const SlurmStep& step = steps[i];
    bool last = i + 1 == steps.size();
    ids.insert(step.id);
    EXPECT_TRUE(step.id.ends_with(".0")) << report;
    EXPECT_FALSE(step.cancelled) << report;
    EXPECT_EQ(step.jobState, last ? "FAILED" : "COMPLETED") << report;
    EXPECT_EQ(step.exitCode, last ? "3:0" : "0:0") << report;
    EXPECT_EQ(step.command, "/bin/sh") << report;
    EXPECT_EQ(step.workDir, work.path().string()) << report;
  }
  EXPECT_EQ(ids.size(), steps.size()) << report;
}

// The driver stops a battle with SIGTERM to its process group: srun then cancels the step and
// ends at once, and the program it ran ends too.
TEST(SlurmCluster, SigtermToSrunCancelsItsStep) {
  SlurmCluster cluster;
  ScratchDir work;
  pid_t srun = StartSrun(cluster, {"--quiet", "-n1", "sleep", "100"}, work.path(), "sleep");
  bool running = Eventually(
      [&] {
        return cluster.Client("squeue", {"--steps", "--noheader", "--format=%i"}, "/").out ==
               "1.0\n";
      },
      30);
  ASSERT_TRUE(running) << cluster.LogTails();
  ASSERT_FALSE(TasksIn(work.path(), srun).empty());

  kill(-srun, SIGTERM);
  std::optional<int> status = AwaitEnd(srun, 10);
  // srun reports the task's end: killed by SIGKILL.
  EXPECT_EQ(status, 128 + SIGKILL) << Read(work.path() / "srun-sleep.err");
  EXPECT_TRUE(Eventually([&] { return ProcessesWorkingIn(work.path()).empty(); }, 10))
      << "the program srun ran still runs";

  std::vector<SlurmStep> steps = cluster.Steps();
  const std::string report = cluster.JobStepsReport() + cluster.LogTails();
  ASSERT_EQ(steps.size(), 1u) << report;
  EXPECT_EQ(steps[0].id, "1.0");
  EXPECT_TRUE(steps[0].cancelled) << report;
  EXPECT_EQ(steps[0].jobState, "FAILED") << report;
  EXPECT_EQ(steps[0].exitCode, "0:9") << report;
  EXPECT_EQ(steps[0].command, "sleep") << report;
}

// Two test runs at once each have a cluster of their own; each stops its daemons and removes
// its folder, even with a step still running.
TEST(SlurmCluster, TwoClustersRunSideBySideAndLeaveNothingBehind) {
  ScratchDir work;
  std::vector<pid_t> daemons;
  std::vector<fs::path> folders;
  pid_t left = -1;
  {
    SlurmCluster first, second;
    for (const SlurmCluster* cluster : {&first, &second}) {
      folders.push_back(cluster->folder());
      for (const char* pidFile : {"slurmctld.pid", "slurmd.pid", "munge/munged.pid"})
        daemons.push_back(std::stoi(Read(cluster->folder() / pidFile)));
    }
    ProgramResult fromFirst =
        first.Client("srun", {"--quiet", "-n1", "/bin/echo", "first"}, work.path());
    EXPECT_EQ(fromFirst.out, "first\n") << fromFirst.err;
    left = StartSrun(second, {"--quiet", "-n1", "sleep", "100"}, work.path(), "left");
    ASSERT_TRUE(Eventually([&] { return !TasksIn(work.path(), left).empty(); }, 30))
        << second.LogTails();
    std::vector<SlurmStep> steps = first.Steps();
    ASSERT_EQ(steps.size(), 1u) << first.JobStepsReport();
    EXPECT_EQ(steps[0].command, "/bin/echo");
  }
  // The second cluster's step still ran when it stopped: srun learns that its job ended.
  std::optional<int> leftStatus = AwaitEnd(left, 10);
  EXPECT_TRUE(leftStatus.has_value());
  EXPECT_NE(leftStatus, 0);
  for (pid_t daemon : daemons) EXPECT_NE(kill(daemon, 0), 0) << "daemon " << daemon << " runs";
  for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(ProcessesWorkingIn(work.path()).empty());
}

}  // namespace
}  // namespace zelka
