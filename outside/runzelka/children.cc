#include "outside/runzelka/children.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "outside/runzelka/files.h"

extern char** environ;

namespace runzelka {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The signals the driver handles: a child must not run their handlers, and a wait ends at once
// when one of them comes.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string setting = *entry;
    bool replaced = false;
    for (const auto& added : settings)
      if (setting.substr(0, setting.find('=') + 1) == added.substr(0, added.find('=') + 1))
        replaced = true;
    if (!replaced) environment.push_back(setting);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What the child needs to become the program, in the driver's memory.
struct CloneArgs {
  pid_t driver;
  int report;
  char* const* argv;
  char* const* envp;
  int terminal = -1;  // the driver's, when it holds one
  bool takesTerminal;
  const sigset_t* mask;   // the one the child gets
  const char* directory;  // null: the driver's
  int input = -1;         // -1: the driver's standard streams
  int output = -1;
};

// The child runs in the driver's memory, on a stack of its own, until it execs: starting a
// program then copies nothing of the driver, which is most of what a fork costs. So only plain
// system calls here. A failed start is told to the driver through `report`, which the exec
// closes on success.
int BecomeChild(void* data) {
  const CloneArgs& start = *static_cast<const CloneArgs*>(data);
  // The driver's handlers would run here, in the driver's memory.
  for (int handled : kHandledSignals) signal(handled, SIG_DFL);
  setpgid(0, 0);
  if (start.terminal >= 0 && start.takesTerminal) tcsetpgrp(start.terminal, getpid());
  if (start.terminal >= 0) signal(SIGTTOU, SIG_DFL);
  // A child must not outlive a driver killed outright. The signal comes when the thread that
  // started the child ends, which in the driver's one thread is the driver's end. SIGTERM, so
  // that a launcher can cancel what it started elsewhere; what ignores it is found through the
  // driver's notes and stopped by the next run. The check after catches a driver already gone.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != start.driver) _exit(127);
  sigprocmask(SIG_SETMASK, start.mask, nullptr);
  int error = 0;
  if (start.directory != nullptr && chdir(start.directory) != 0) error = errno;
  if (error == 0 && start.input >= 0 &&
      (dup2(start.input, STDIN_FILENO) < 0 || dup2(start.output, STDOUT_FILENO) < 0 ||
       dup2(start.output, STDERR_FILENO) < 0))
    error = errno;
  if (error == 0) {
    execve(start.argv[0], start.argv, start.envp);
    error = errno;
  }
  ssize_t ignored = write(start.report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Starts the child on `stackTop` and waits until it has become the program. Gives its pid, or
// -1 with `startError` set when it could not start; a child that failed after the clone is
// reaped.
pid_t Spawn(std::vector<std::string> words, const std::vector<std::string>& settings,
            CloneArgs start, char* stackTop, int& startError) {
  std::vector<std::string> environment = EnvironmentWith(settings);
  std::vector<char*> argv = NullTerminated(words);
  std::vector<char*> envp = NullTerminated(environment);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    startError = errno;
    return -1;
  }
  start.driver = getpid();
  start.report = report[1];
  start.argv = argv.data();
  start.envp = envp.data();
  // No signal reaches the child before it has put the driver's handlers aside.
  sigset_t everything, driverMask;
  sigfillset(&everything);
  sigprocmask(SIG_SETMASK, &everything, &driverMask);
  pid_t child = clone(BecomeChild, stackTop, CLONE_VM | SIGCHLD, &start);
  int cloneError = errno;
  sigprocmask(SIG_SETMASK, &driverMask, nullptr);
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    startError = cloneError;
    return -1;
  }

  // Until the exec, the child still reads `start` and the words from the driver's memory.
  startError = 0;
  ssize_t got;
  do got = read(report[0], &startError, sizeof startError);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got != static_cast<ssize_t>(sizeof startError)) {
    startError = 0;
    return child;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

ChildOutcome OutcomeOf(int status) {
  if (WIFSIGNALED(status)) return {ChildOutcome::Kind::kSignalled, WTERMSIG(status)};
  return {ChildOutcome::Kind::kExited, WEXITSTATUS(status)};
}

// The longest single wait: a longer one is simply waited for in several.
constexpr double kDay = 86400;

timespec Slice(double seconds) {
  auto nanoseconds = static_cast<long long>(std::clamp(seconds, 0.0, kDay) * 1e9);
  timespec slice{};
  slice.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  slice.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return slice;
}

struct ProcessInfo {
  char state = 0;
  pid_t group = 0;
  unsigned long long startTime = 0;  // clock ticks after boot: with the pid, names a process
};

// Read once for every child the driver starts: plain system calls, no streams.
std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  char path[32], stat[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t got = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  stat[got] = '\0';
  // The name stands in parentheses and may hold anything, ")" too.
  const char* rest = std::strrchr(stat, ')');
  if (rest == nullptr) return std::nullopt;
  ProcessInfo info;
  int group = 0;
  // From the state on: state, parent, group, then 16 fields to the start time.
  if (std::sscanf(rest + 1,
                  " %c %*s %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                  "%llu",
                  &info.state, &group, &info.startTime) != 3)
    return std::nullopt;
  info.group = group;
  return info;
}

struct Found {
  pid_t pid;
  unsigned long long startTime;
};

bool WorksIn(pid_t pid, const std::string& folder) {
  std::error_code error;
  std::string cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
  return !error && (cwd + "/").starts_with(folder + "/");
}

// The living processes that the noted children lead to, and the ones they lead to that are
// left alone because they work elsewhere. A pid alone proves nothing: it may have been given to
// another process since. A battle and its launcher work inside the tournament's folder; a
// process that works elsewhere is not stopped on a note's word.
std::vector<Found> LeftRunning(const std::vector<Found>& noted, const std::string& tournamentDir,
                               std::vector<Found>* elsewhere = nullptr) {
  std::vector<Found> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    auto info = ReadProcess(pid);
    if (!info || info->state == 'Z' || info->state == 'X') continue;
    for (const Found& child : noted) {
      if (info->group != child.pid) continue;
      bool same = pid == child.pid ? info->startTime == child.startTime
                                   : info->startTime >= child.startTime;
      if (!same) continue;
      if (WorksIn(pid, tournamentDir)) {
        found.push_back({pid, info->startTime});
        break;
      }
      if (pid == child.pid && elsewhere) elsewhere->push_back({pid, info->startTime});
    }
  }
  return found;
}

bool StillThere(const Found& process) {
  auto info = ReadProcess(process.pid);
  return info && info->startTime == process.startTime && info->state != 'Z' &&
         info->state != 'X';
}

std::string ProgramName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// SIGTERM to whatever the noted children lead to, SIGKILL after the grace; gives the names of
// the programs stopped, and says why noted ones were left running.
std::vector<std::string> StopLeftRunning(const std::vector<Found>& noted,
                                         const std::string& tournamentDir,
                                         std::vector<std::string>* leftAlone = nullptr) {
  std::vector<std::string> names;
  if (noted.empty()) return names;
  std::vector<Found> elsewhere;
  std::vector<Found> left = LeftRunning(noted, tournamentDir, &elsewhere);
  if (leftAlone)
    for (const Found& process : elsewhere)
      leftAlone->push_back("Left " + ProgramName(process.pid) + " (pid " +
                           std::to_string(process.pid) +
                           ") running: it is noted as a battle, but it works outside the "
                           "tournament's folder.");
  for (const Found& process : left) {
    names.push_back(ProgramName(process.pid));
    kill(process.pid, SIGTERM);
    kill(process.pid, SIGCONT);
  }
  auto killAt = Clock::now() + Seconds(kStopGraceSeconds);
  auto gone = [&left] { return std::none_of(left.begin(), left.end(), StillThere); };
  while (!gone() && Clock::now() < killAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const Found& process : left)
    if (StillThere(process)) kill(process.pid, SIGKILL);
  auto giveUp = Clock::now() + std::chrono::seconds(2);
  while (!gone() && Clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return names;
}

// The watcher: a process of its own that learns of every child start and end through a
// socket, and stops the children still running once the driver's end of it closes, which
// happens however the driver ends. The driver stops its children itself when it is asked
// to, so the watcher ignores those signals.
[[noreturn]] void Watch(int socket, const std::string& tournamentDir) {
  for (int ignored : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE})
    signal(ignored, SIG_IGN);
  // It holds none of the driver's files: not the lock, not the streams a caller waits on.
  int quiet = open("/dev/null", O_RDWR);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(quiet, stream);
  if (socket != 3) {
    dup2(socket, 3);
    socket = 3;
  }
  close_range(4, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  std::map<pid_t, unsigned long long> running;
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t got = read(socket, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1)) {
      std::istringstream line(pending.substr(0, end));
      char change = 0;
      long pid = 0;
      unsigned long long startTime = 0;
      if (!(line >> change >> pid)) continue;
      if (change == '+' && line >> startTime) running[static_cast<pid_t>(pid)] = startTime;
      if (change == '-') running.erase(static_cast<pid_t>(pid));
    }
  }
  std::vector<Found> noted;
  for (const auto& [pid, startTime] : running) noted.push_back({pid, startTime});
  StopLeftRunning(noted, tournamentDir);
  _exit(0);
}

}  // namespace

ChildWatcher::~ChildWatcher() {
  if (socket_ >= 0) close(socket_);
}

void ChildWatcher::Start(const std::string& folder) {
  folder_ = folder;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  std::error_code error;
  std::string here = fs::current_path(error).string();
  pid_t watcher = fork();
  if (watcher == 0) {
    close(ends[0]);
    Watch(ends[1], here);
  }
  close(ends[1]);
  if (watcher < 0) {
    close(ends[0]);
    return;
  }
  socket_ = ends[0];
}

// One line, sent whole or not at all. Never waits: a watcher that stopped reading costs only
// its own account, and the notes on disk stay.
void ChildWatcher::Tell(const std::string& line) {
  if (socket_ >= 0) send(socket_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string ChildWatcher::NotePath(pid_t pid) const {
  return folder_ + "/child-" + std::to_string(pid);
}

void ChildWatcher::Note(pid_t pid) {
  if (folder_.empty()) return;
  auto info = ReadProcess(pid);
  if (!info) return;
  Tell("+" + std::to_string(pid) + " " + std::to_string(info->startTime) + "\n");
  std::string text = std::to_string(info->startTime) + "\n";
  // Nobody else may write it: the next driver stops what a note names.
  int fd = CreateAfresh(NotePath(pid), 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void ChildWatcher::Forget(pid_t pid) {
  if (folder_.empty()) return;
  Tell("-" + std::to_string(pid) + "\n");
  unlink(NotePath(pid).c_str());
}

Children::Children(const volatile sig_atomic_t& interrupted)
    : interrupted_(interrupted), interruptSeen_(interrupted) {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (terminal_ < 0 && isatty(stream) && tcgetpgrp(stream) == getpgrp() &&
        tcgetattr(stream, &savedTerminal_) == 0)
      terminal_ = stream;
  // Taking the terminal back from a child's group would otherwise stop the driver.
  if (terminal_ >= 0) signal(SIGTTOU, SIG_IGN);
  // Ignored, SIGCHLD would let the system reap the children before the driver learns their end.
  signal(SIGCHLD, SIG_DFL);
  // SIGCHLD stays blocked in the driver, which takes it with sigtimedwait: a wait for a child
  // ends the moment the child ends or stops, and the time limit needs no timer.
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, &childrenMask_);
  awaited_ = childSignal;
  for (int handled : kHandledSignals) sigaddset(&awaited_, handled);
}

Children::~Children() {
  if (noInput_ >= 0) close(noInput_);
  sigprocmask(SIG_SETMASK, &childrenMask_, nullptr);
}

void Children::KeepNotesIn(const std::string& folder) { watcher_.Start(folder); }

// Children with an output file read nothing: one /dev/null serves them all.
int Children::NoInput() {
  if (noInput_ < 0) noInput_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return noInput_;
}

int Children::Start(const ChildStart& wanted) {
  const int id = nextId_++;
  int startError = 0;
  int output = -1;
  if (!wanted.output.empty()) {
    if (NoInput() < 0) startError = ENXIO;
    else if ((output = CreateAfresh(wanted.output)) < 0) startError = errno;
  }
  pid_t child = -1;
  if (startError == 0) {
    CloneArgs start{};
    start.terminal = terminal_;
    start.takesTerminal = wanted.takesTerminal;
    start.mask = &childrenMask_;
    start.directory = wanted.directory.empty() ? nullptr : wanted.directory.c_str();
    if (output >= 0) {
      start.input = noInput_;
      start.output = output;
    }
    child = Spawn(wanted.argv, wanted.settings, start, stack_ + sizeof stack_, startError);
  }
  if (output >= 0) close(output);
  if (child < 0) {
    // It may have taken the terminal before it failed.
    if (wanted.takesTerminal) TakeTerminalBack();
    reported_.push_back({id, {ChildOutcome::Kind::kNotStarted, startError}});
    return id;
  }
  Running running;
  running.id = id;
  running.pid = child;
  running.takesTerminal = wanted.takesTerminal;
  running.timed = wanted.timeoutSeconds > 0;
  if (running.timed) watcher_.Note(child);
  running.deadline = Clock::now() + Seconds(wanted.timeoutSeconds);
  running_.push_back(running);
  return id;
}

std::vector<Finished> Children::Await(double maxSeconds) {
  std::vector<Finished> finished;
  finished.swap(reported_);
  bool waited = !finished.empty();
  while (true) {
    Reap(finished);
    Clock::time_point next = EnforceLimits();
    if (!finished.empty() || waited || running_.empty()) return finished;
    double left = maxSeconds;
    if (next != Clock::time_point::max())
      left = std::min(left, std::chrono::duration<double>(next - Clock::now()).count());
    Sleep(left);
    waited = true;
  }
}

// Takes in the children that ended. A child holding the terminal that Ctrl-Z stopped takes
// the driver along.
void Children::Reap(std::vector<Finished>& finished) {
  for (std::size_t i = 0; i < running_.size();) {
    Running& child = running_[i];
    const bool watchStops = child.takesTerminal && terminal_ >= 0;
    int status = 0;
    pid_t done = waitpid(child.pid, &status, WNOHANG | (watchStops ? WUNTRACED : 0));
    if (done == child.pid && WIFSTOPPED(status)) {
      StopAlongWith(child);
      continue;
    }
    if (done != child.pid) {
      ++i;
      continue;
    }
    finished.push_back({child.id, Ended(child, status)});
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

ChildOutcome Children::Ended(const Running& child, int status) {
  if (child.timed) watcher_.Forget(child.pid);
  if (child.takesTerminal) TakeTerminalBack();
  if (child.timedOut) return {ChildOutcome::Kind::kTimedOut, 0};
  if (child.stopping) return {ChildOutcome::Kind::kStopped, 0};
  return OutcomeOf(status);
}

// SIGKILL to the children whose grace is over, SIGTERM to those past their time limit. Gives
// when the next of these falls due; the far future when none will.
Clock::time_point Children::EnforceLimits() {
  auto now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Running& child : running_) {
    if (child.stopping && now >= child.killAt) {
      kill(-child.pid, SIGKILL);
      child.killAt = Clock::time_point::max();
    } else if (!child.stopping && child.timed && now >= child.deadline) {
      child.timedOut = true;
      Ask(child);
    }
    if (child.stopping) next = std::min(next, child.killAt);
    else if (child.timed) next = std::min(next, child.deadline);
  }
  return next;
}

// SIGTERM to the child's whole group now, SIGKILL after the grace.
void Children::Ask(Running& child) {
  kill(-child.pid, SIGTERM);
  child.stopping = true;
  child.killAt = Clock::now() + Seconds(kStopGraceSeconds);
}

void Children::Stop(int id) {
  for (Running& child : running_)
    if (child.id == id && !child.stopping) Ask(child);
}

void Children::StopAll() {
  for (Running& child : running_)
    if (!child.stopping) Ask(child);
  while (!running_.empty()) Await(kStopGraceSeconds);
  reported_.clear();
}

// Sleeps until a child ends, stops or goes on, a handled signal comes, or `limit` seconds are
// over. The handled signals are held back while the flag is looked at and taken by the wait
// itself: one whose handler ran after the caller looked, just before the wait, would otherwise
// leave the driver asleep until a child ends.
void Children::Sleep(double limit) {
  sigset_t before;
  sigprocmask(SIG_BLOCK, &awaited_, &before);
  int signal = 0;
  if (interrupted_ == interruptSeen_) {
    timespec slice = Slice(limit);
    signal = sigtimedwait(&awaited_, nullptr, &slice);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  // Taken by the wait, it still goes to the driver's handler.
  if (signal > 0 && signal != SIGCHLD) raise(signal);
  interruptSeen_ = interrupted_;
}

ChildOutcome Children::Run(const ChildStart& start) {
  const int id = Start(start);
  std::vector<Finished> others;
  std::optional<ChildOutcome> outcome;
  while (!outcome) {
    if (interrupted_) Stop(id);
    for (const Finished& done : Await(kDay)) {
      if (done.id == id) outcome = done.outcome;
      else others.push_back(done);
    }
  }
  reported_.insert(reported_.end(), others.begin(), others.end());
  return *outcome;
}

void Children::TakeTerminalBack() {
  if (terminal_ < 0) return;
  tcsetpgrp(terminal_, getpgrp());
  // A child killed in the middle of a raw-mode screen would leave the keyboard unusable.
  tcsetattr(terminal_, TCSADRAIN, &savedTerminal_);
}

// Ctrl-Z stops only the child's group, which holds the terminal: the driver stops as well, so
// that the shell gets the terminal, and passes the shell's later continue on to the child. The
// time it stood still does not count against its time limit.
void Children::StopAlongWith(Running& child) {
  auto stoppedAt = Clock::now();
  tcsetpgrp(terminal_, getpgrp());
  raise(SIGTSTP);
  tcsetpgrp(terminal_, child.pid);
  kill(-child.pid, SIGCONT);
  auto away = Clock::now() - stoppedAt;
  child.deadline += away;
  if (child.stopping && child.killAt != Clock::time_point::max()) child.killAt += away;
}

LeftBehind StopNotedChildren(const std::string& folder, const std::string& tournamentDir) {
  LeftBehind left;
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0) return left;
  if (std::string distrust = S_ISDIR(info.st_mode) ? Distrust(info, false) : "is not a folder";
      !distrust.empty()) {
    left.passedOver.push_back("The notes in " + folder + " are not read: it " + distrust + ".");
    return left;
  }
  std::vector<Found> noted;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with("child-")) continue;
    std::string pid = name.substr(6);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
      continue;
    // Only a note of the user's own that nobody else can write: anyone who may write the
    // folder could name any process of the user's.
    CheckedFile note = ReadPrivateFile(folder + "/" + name);
    if (!note.distrust.empty()) {
      left.passedOver.push_back("Did not act on " + folder + "/" + name + ", which " +
                                note.distrust + ".");
      continue;
    }
    std::istringstream text(note.bytes.value_or(""));
    unsigned long long startTime = 0;
    if (!(text >> startTime)) continue;
    noted.push_back({static_cast<pid_t>(std::stol(pid)), startTime});
  }
  left.stopped = StopLeftRunning(noted, tournamentDir, &left.passedOver);
  return left;
}

}  // namespace runzelka
