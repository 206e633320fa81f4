#include "tests/slurm_cluster.h"

#include "tests/program_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelka::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kStartSeconds = 30;
constexpr double kJobsEndSeconds = 15;
constexpr double kDaemonExitSeconds = 10;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// Two distinct ports on localhost that nothing listens on, found by letting the system pick.
// Both sockets stay open until both are known, so the two differ.
std::vector<int> FreePorts(int count) {
  std::vector<int> sockets, ports;
  for (int i = 0; i < count; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot find a free port on localhost");
    sockets.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int s : sockets) close(s);
  return ports;
}

// A fresh random key, readable by its owner only; it lives as long as the cluster's folder.
void WriteMungeKey(const fs::path& path) {
  unsigned char key[1024];
  for (size_t filled = 0; filled < sizeof key;) {
    ssize_t got = getrandom(key + filled, sizeof key - filled, 0);
    if (got < 0) throw std::runtime_error("cannot make a random munge key");
    filled += static_cast<size_t>(got);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  bool written = fd >= 0 && write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("cannot write the munge key " + path.string());
}

std::string SlurmConf(const fs::path& folder, int controllerPort, int nodePort) {
  const std::string dir = folder.string();
  std::ostringstream conf;
  conf << "ClusterName=zelka\n"
       << "SlurmctldHost=localhost\n"
       << "SlurmctldPort=" << controllerPort << "\n"
       << "SlurmdPort=" << nodePort << "\n"
       << "SlurmUser=root\n"
       << "SlurmdUser=root\n"
       << "AuthType=auth/munge\n"
       << "CredType=cred/munge\n"
       << "AuthInfo=socket=" << dir << "/munge/socket\n"
       // Every daemon and client binds to localhost, not to every address of the machine.
       << "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
       << "StateSaveLocation=" << dir << "/state\n"
       << "SlurmdSpoolDir=" << dir << "/spool\n"
       << "SlurmctldPidFile=" << dir << "/slurmctld.pid\n"
       << "SlurmdPidFile=" << dir << "/slurmd.pid\n"
       << "SlurmctldLogFile=" << dir << "/log/slurmctld.log\n"
       << "SlurmdLogFile=" << dir << "/log/slurmd.log\n"
       << "PlugStackConfig=" << dir << "/plugstack.conf\n"
       << "MailProg=/bin/true\n"
       << "ProctrackType=proctrack/pgid\n"
       << "TaskPlugin=task/none\n"
       << "JobAcctGatherType=jobacct_gather/none\n"
       << "AccountingStorageType=accounting_storage/none\n"
       << "JobCompType=jobcomp/none\n"
       << "SwitchType=switch/none\n"
       << "MpiDefault=none\n"
       << "SelectType=select/cons_tres\n"
       << "SelectTypeParameters=CR_CPU\n"
       << "ReturnToService=2\n"
       << "SlurmdTimeout=30\n"
       << "MessageTimeout=5\n"
       << "KillWait=2\n"
       << "InactiveLimit=0\n"
       // Ended jobs stay in the controller's memory for the length of a test run.
       << "MinJobAge=3600\n"
       // The controller logs each step it creates or cancels only at this level with this flag.
       << "SlurmctldDebug=verbose\n"
       << "DebugFlags=Steps\n"
       << "SlurmdDebug=info\n"
       // The node has what it is told it has, more CPUs than the machine.
       << "SlurmdParameters=config_overrides\n"
       << "NodeName=localhost NodeHostname=localhost NodeAddr=127.0.0.1 CPUs="
       << SlurmCluster::kCpus << " State=UNKNOWN\n"
       << "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n";
  return conf.str();
}

// Starts a daemon in the foreground as a child in a process group of its own, its output in
// `output`. It is killed should the test process die before stopping it.
pid_t StartDaemon(const std::vector<std::string>& words, const fs::path& output) {
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || chdir("/") != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child, child);
  return child;
}

// True while `pid` runs; a process that ended stays a zombie, so its group stays ours to kill.
bool Running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// SIGTERM, then SIGKILL to the daemon's whole group if it has not ended in time; reaps it.
void Terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = After(kDaemonExitSeconds);
  while (Running(pid) && Clock::now() < deadline) Pause();
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string Tail(const fs::path& path, size_t count) {
  std::vector<std::string> lines = Lines(ReadAll(path));
  std::string tail;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    tail += "  " + lines[i] + "\n";
  return tail;
}

// The fields of one line of `scontrol -o show job`: Key=value words.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The daemons live in the sbin folders, which a user's PATH may leave out.
  std::string folders = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::istringstream stream(folders);
  for (std::string folder; std::getline(stream, folder, ':');) {
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<pid_t> ProcessesWorkingIn(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  // The system shows working directories without symbolic links.
  const std::string prefix = fs::weakly_canonical(folder, error).string() + "/";
  // Processes come and go while the list is read; the iterator must not throw for that.
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    std::string cwd = fs::read_symlink(entry->path() / "cwd", gone).string();
    if (!gone && (cwd + "/").starts_with(prefix)) found.push_back(std::stoi(name));
  }
  return found;
}

SlurmCluster::SlurmCluster() {
  if (geteuid() != 0) throw std::runtime_error("a Slurm cluster for the tests needs root");
  std::map<std::string, std::string> programs;
  for (const char* name : {"munged", "slurmctld", "slurmd"}) {
    programs[name] = FindOnPath(name);
    if (programs[name].empty())
      throw std::runtime_error(std::string(name) + " is not installed: run scripts/setup test");
  }

  std::string pattern = (fs::temp_directory_path() / "zelka-slurm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  conf_ = (folder_ / "slurm.conf").string();

  std::string failure;
  try {
    for (const char* sub : {"munge", "state", "spool", "log"}) fs::create_directory(folder_ / sub);
    fs::permissions(folder_ / "munge", fs::perms::owner_all);
    WriteMungeKey(folder_ / "munge" / "key");
    std::vector<int> ports = FreePorts(2);
    WriteFile(conf_, SlurmConf(folder_, ports[0], ports[1]));
    WriteFile(folder_ / "plugstack.conf", "");

    const std::string munge = (folder_ / "munge").string(), log = (folder_ / "log").string();
    // --force: the socket's folder is the owner's alone, which munged would otherwise refuse.
    // In the foreground it logs to its standard error.
    munged_ = StartDaemon({programs["munged"], "--foreground", "--force",
                           "--socket=" + munge + "/socket", "--key-file=" + munge + "/key",
                           "--pid-file=" + munge + "/munged.pid", "--seed-file=" + munge + "/seed"},
                          log + "/munged.out");
    auto deadline = After(kStartSeconds);
    while (!fs::is_socket(folder_ / "munge" / "socket") && Running(munged_) &&
           Clock::now() < deadline)
      Pause();
    if (!fs::is_socket(folder_ / "munge" / "socket"))
      throw std::runtime_error("munged made no socket");

    slurmctld_ = StartDaemon({programs["slurmctld"], "-D", "-f", conf_}, log + "/slurmctld.out");
    slurmd_ = StartDaemon({programs["slurmd"], "-D", "-f", conf_, "-N", "localhost"},
                          log + "/slurmd.out");
    std::string state = "unknown";
    while (state != "IDLE") {
      for (auto [daemon, name] : {std::pair{munged_, "munged"}, std::pair{slurmctld_, "slurmctld"},
                                  std::pair{slurmd_, "slurmd"}})
        if (!Running(daemon)) throw std::runtime_error(std::string(name) + " ended while starting");
      if (Clock::now() > deadline)
        throw std::runtime_error("the Slurm node is not idle after " +
                                 std::to_string(static_cast<int>(kStartSeconds)) +
                                 " s (state " + state + ")");
      Pause();
      ProgramResult node = Client("scontrol", {"-o", "show", "node", "localhost"}, "/");
      state = node.status == 0 ? Fields(node.out)["State"] : "unknown";
    }
  } catch (const std::exception& error) {
    failure = std::string(error.what()) + "\n" + LogTails();
  }
  if (!failure.empty()) {
    Stop();
    throw std::runtime_error(failure);
  }
}

SlurmCluster::~SlurmCluster() { Stop(); }

void SlurmCluster::Stop() {
  try {
    if (slurmctld_ > 0 && Running(slurmctld_)) {
      std::vector<std::string> jobs = ActiveJobs();
      if (!jobs.empty()) {
        Client("scancel", jobs, "/");
        WaitForNoActiveJobs(kJobsEndSeconds);
      }
    }
  } catch (const std::exception&) {
    // The daemons are stopped all the same, and what still runs is killed.
  }
  // Step daemons work in the log folder and end with their steps; any still there would
  // outlive slurmd.
  auto deadline = After(kJobsEndSeconds);
  while (!ProcessesWorkingIn(folder_).empty() && Clock::now() < deadline) Pause();
  for (pid_t stray : ProcessesWorkingIn(folder_)) kill(stray, SIGKILL);
  Terminate(slurmd_);
  Terminate(slurmctld_);
  Terminate(munged_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<std::string> SlurmCluster::Environment() const { return {"SLURM_CONF=" + conf_}; }

ProgramResult SlurmCluster::Client(const std::string& name, const std::vector<std::string>& args,
                                   const fs::path& dir, ProgramOptions options) const {
  std::string program = FindOnPath(name);
  if (program.empty()) return ProgramResult{127, "", name + " is not installed\n"};
  for (const auto& setting : Environment()) options.environment.push_back(setting);
  return RunProgram(program, args, dir, options);
}

std::vector<std::string> SlurmCluster::ActiveJobs() const {
  // squeue lists only the jobs that have not ended: pending, running, completing ...
  ProgramResult queue = Client("squeue", {"--noheader", "--format=%i"}, "/");
  if (queue.status != 0) return {"unknown"};
  return Lines(queue.out);
}

bool SlurmCluster::WaitForNoActiveJobs(double seconds) const {
  auto deadline = After(seconds);
  while (!ActiveJobs().empty()) {
    if (Clock::now() > deadline) return false;
    Pause();
  }
  return true;
}

std::vector<SlurmStep> SlurmCluster::Steps() const {
  WaitForNoActiveJobs(kJobsEndSeconds);
  std::map<std::string, std::map<std::string, std::string>> jobs;
  ProgramResult shown = Client("scontrol", {"-o", "show", "job"}, "/");
  for (const auto& line : Lines(shown.out)) {
    auto fields = Fields(line);
    if (fields.count("JobId")) jobs[fields["JobId"]] = fields;
  }

  static const std::regex created("_slurm_rpc_job_step_create: JobId=(\\d+) StepId=(\\d+) ");
  static const std::regex cancelled("_kill_job_step: Cancel of JobId=(\\d+) StepId=(\\d+) ");
  std::map<std::pair<long, long>, SlurmStep> steps;
  std::smatch match;
  for (const auto& line : Lines(ReadAll(folder_ / "log" / "slurmctld.log"))) {
    bool isCreated = std::regex_search(line, match, created);
    if (!isCreated && !std::regex_search(line, match, cancelled)) continue;
    SlurmStep& step = steps[{std::stol(match[1].str()), std::stol(match[2].str())}];
    if (isCreated) {
      auto& job = jobs[match[1].str()];
      step.id = match[1].str() + "." + match[2].str();
      step.jobState = job["JobState"];
      step.exitCode = job["ExitCode"];
      step.command = job["Command"];
      step.workDir = job["WorkDir"];
    } else {
      step.cancelled = true;
    }
  }
  std::vector<SlurmStep> ordered;
  for (const auto& [id, step] : steps)
    if (!step.id.empty()) ordered.push_back(step);
  return ordered;
}

std::string SlurmCluster::JobStepsReport() const {
  std::string report;
  for (const auto& step : Steps())
    report += "StepId=" + step.id + (step.cancelled ? " cancelled" : "") +
              " JobState=" + step.jobState + " ExitCode=" + step.exitCode +
              " Command=" + step.command + " WorkDir=" + step.workDir + "\n";
  return report;
}

std::map<std::string, std::string> SlurmCluster::Job(const std::string& id) const {
  ProgramResult shown = Client("scontrol", {"-o", "show", "job", id}, "/");
  if (shown.status != 0) return {};
  return Fields(shown.out);
}

std::string SlurmCluster::LogTails() const {
  std::string tails;
  for (const char* name :
       {"munged.out", "slurmctld.out", "slurmctld.log", "slurmd.out", "slurmd.log"})
    tails += fs::path(name).string() + ":\n" + Tail(folder_ / "log" / name, 15);
  return tails;
}

}  // namespace zelka::testing
