#pragma once
// A one-node Slurm cluster of a test's own: munged, slurmctld and slurmd from the system's
// packages, with their configuration, state, logs, pid files and sockets in a temporary folder,
// their ports free ones on localhost, and all of it stopped and removed at the end. The daemons
// run as root, as the tests do in CI.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka::testing {

// One job step as the controller saw it, with what the controller keeps of its job. srun
// outside an allocation makes a job of its own for each run, whose step 0 runs the program.
struct SlurmStep {
  std::string id;        // "<job>.<step>"
  bool cancelled = false;  // the step was cancelled (srun stopped by a signal, scancel)
  std::string jobState;  // PENDING, RUNNING, COMPLETING, COMPLETED, FAILED, CANCELLED ...
  std::string exitCode;  // the job's "<exit status>:<signal>": "0:0", "3:0", "0:9"
  std::string command;   // the job's program as srun was given it, without its arguments
  std::string workDir;   // the folder the job ran in
};

class SlurmCluster {
 public:
  // The node holds this many CPUs, so that this many one-CPU sruns run at once.
  static constexpr int kCpus = 8;

  // Starts the three daemons and waits until the node is idle; throws std::runtime_error with
  // the tails of the daemons' logs when one of them fails or the node is not idle in time.
  SlurmCluster();
  // Cancels whatever still runs, stops the daemons, waits for them and removes the folder.
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // NAME=value settings that make srun, squeue, scontrol ... talk to this cluster.
  std::vector<std::string> Environment() const;
  // Runs a Slurm client found on PATH ("srun", "squeue" ...) against this cluster, in `dir`.
  ProgramResult Client(const std::string& name, const std::vector<std::string>& args,
                       const std::filesystem::path& dir, ProgramOptions options = {}) const;

  // Waits (15 s at most) until the controller has no job left that has not ended, then returns
  // every job step the controller created, in order of job and step. srun may return before
  // the controller has closed its job, hence the wait.
  std::vector<SlurmStep> Steps() const;
  // The same, one line a step, for test messages.
  std::string JobStepsReport() const;
  // The last lines of each daemon's log.
  std::string LogTails() const;
  // The controller's Key=value fields of one job (JobState, ExitCode, Restarts ...); empty
  // when it knows no such job.
  std::map<std::string, std::string> Job(const std::string& id) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void Stop();
  std::vector<std::string> ActiveJobs() const;
  bool WaitForNoActiveJobs(double seconds) const;

  std::filesystem::path folder_;
  std::string conf_;
  pid_t munged_ = -1;
  pid_t slurmctld_ = -1;
  pid_t slurmd_ = -1;
};

// The full path of a program found on PATH, or "" when there is none.
std::string FindOnPath(const std::string& name);
// The processes whose working directory is `folder` or inside it.
std::vector<pid_t> ProcessesWorkingIn(const std::filesystem::path& folder);

}  // namespace zelka::testing
