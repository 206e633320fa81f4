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

// A standard stream on the terminal, when the driver runs in its foreground; -1 otherwise.
int terminal = -1;
termios savedTerminal{};
// SIGCHLD stays blocked in the driver, which takes it with sigtimedwait: a wait for a child ends
// the moment the child ends or stops, and the time limit needs no timer. The children get the
// driver's own mask back.
sigset_t childSignal;
sigset_t childrenMask;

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
  bool takesTerminal;
  const char* directory;  // null: the driver's
  int input = -1;         // -1: the driver's standard streams
  int output = -1;
};

// One child starts at a time; it needs its stack only until it execs.
alignas(16) char childStack[64 * 1024];

// The child runs in the driver's memory, on a stack of its own, until it execs: starting a
// program then copies nothing of the driver, which is most of what a fork costs. So only plain
// system calls here. A failed start is told to the driver through `report`, which the exec
// closes on success.
int BecomeChild(void* data) {
  const CloneArgs& start = *static_cast<const CloneArgs*>(data);
  // The driver's handlers would run here, in the driver's memory.
  for (int handled : {SIGINT, SIGTERM, SIGHUP}) signal(handled, SIG_DFL);
  setpgid(0, 0);
  if (terminal >= 0 && start.takesTerminal) tcsetpgrp(terminal, getpid());
  if (terminal >= 0) signal(SIGTTOU, SIG_DFL);
  // A child must not outlive a driver killed outright. The signal comes when the thread that
  // started the child ends, which in the driver's one thread is the driver's end. SIGTERM, so
  // that a launcher can cancel what it started elsewhere; what ignores it is found through the
  // driver's notes and stopped by the next run. The check after catches a driver already gone.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != start.driver) _exit(127);
  sigprocmask(SIG_SETMASK, &childrenMask, nullptr);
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

void TakeTerminalBack() {
  if (terminal < 0) return;
  tcsetpgrp(terminal, getpgrp());
  // A child killed in the middle of a raw-mode screen would leave the keyboard unusable.
  tcsetattr(terminal, TCSADRAIN, &savedTerminal);
}

// Ctrl-Z stops only the child's group, which holds the terminal: the driver stops as well, so
// that the shell gets the terminal, and passes the shell's later continue on to the child.
void StopAlongWith(pid_t child) {
  tcsetpgrp(terminal, getpgrp());
  raise(SIGTSTP);
  tcsetpgrp(terminal, child);
  kill(-child, SIGCONT);
}

using Clock = std::chrono::steady_clock;

ChildOutcome OutcomeOf(int status) {
  if (WIFSIGNALED(status)) return {ChildOutcome::Kind::kSignalled, WTERMSIG(status)};
  return {ChildOutcome::Kind::kExited, WEXITSTATUS(status)};
}

// SIGTERM to the child's whole group now, SIGKILL after the grace.
void Ask(Running& child) {
  kill(-child.pid, SIGTERM);
  child.stopping = true;
  child.killAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(kStopGraceSeconds));
}

// Sleeps until a child ends, stops or goes on, a handled signal comes, or `limit` seconds are
// over, whichever is first.
void AwaitChildSignal(std::optional<double> limit) {
  timespec slice{};
  if (limit) {
    // A day at most: a longer limit is simply waited for in several slices.
    auto nanoseconds = static_cast<long long>(std::clamp(*limit, 0.0, 86400.0) * 1e9);
    slice.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    slice.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  }
  sigtimedwait(&childSignal, nullptr, limit ? &slice : nullptr);
}

// Where the children are noted while they run; empty: nowhere.
std::string noteFolder;
// The driver's end of the watcher's socket; -1: no watcher.
int watcherSocket = -1;

// One line, sent whole or not at all. Never waits: a watcher that stopped reading costs only
// its own account, and the notes on disk stay.
void TellWatcher(const std::string& line) {
  if (watcherSocket >= 0) send(watcherSocket, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string NotePath(pid_t pid) { return noteFolder + "/child-" + std::to_string(pid); }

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

void NoteChild(pid_t pid) {
  if (noteFolder.empty()) return;
  auto info = ReadProcess(pid);
  if (!info) return;
  TellWatcher("+" + std::to_string(pid) + " " + std::to_string(info->startTime) + "\n");
  std::string text = std::to_string(info->startTime) + "\n";
  // Nobody else may write it: the next driver stops what a note names.
  int fd = CreateAfresh(NotePath(pid), 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void ForgetChild(pid_t pid) {
  if (noteFolder.empty()) return;
  TellWatcher("-" + std::to_string(pid) + "\n");
  unlink(NotePath(pid).c_str());
}

}  // namespace

void PrepareForChildren() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (terminal < 0 && isatty(stream) && tcgetpgrp(stream) == getpgrp() &&
        tcgetattr(stream, &savedTerminal) == 0)
      terminal = stream;
  // Taking the terminal back from a child's group would otherwise stop the driver.
  if (terminal >= 0) signal(SIGTTOU, SIG_IGN);
  // Ignored, SIGCHLD would let the system reap the children before the driver learns their end.
  signal(SIGCHLD, SIG_DFL);
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, &childrenMask);
}

namespace {

// Starts the child and waits until it has become the program. Gives its pid, or -1 with
// `startError` set when it could not start; a child that failed after the clone is reaped.
pid_t Spawn(std::vector<std::string> words, const std::vector<std::string>& settings,
            CloneArgs start, int& startError) {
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
  pid_t child = clone(BecomeChild, childStack + sizeof childStack, CLONE_VM | SIGCHLD, &start);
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

}  // namespace

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& settings, double timeoutSeconds,
                      const volatile sig_atomic_t* stopWhenSet) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  CloneArgs start{};
  start.takesTerminal = true;
  int startError = 0;
  pid_t child = Spawn(words, settings, start, startError);
  if (child < 0) {
    TakeTerminalBack();
    return {ChildOutcome::Kind::kNotStarted, startError};
  }
  const bool noted = timeoutSeconds > 0;
  if (noted) NoteChild(child);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  bool timedOut = false, stopped = false;
  while (true) {
    pid_t done = waitpid(child, &status, WNOHANG | (terminal >= 0 ? WUNTRACED : 0));
    if (done == child && WIFSTOPPED(status)) {
      auto stopped = std::chrono::steady_clock::now();
      StopAlongWith(child);
      deadline += std::chrono::steady_clock::now() - stopped;
      continue;
    }
    if (done == child) break;
    if (done < 0 && errno != EINTR) break;
    if (stopWhenSet != nullptr && *stopWhenSet && !timedOut && !stopped) {
      kill(-child, SIGTERM);
      stopped = true;
      timeoutSeconds = kStopGraceSeconds;
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(kStopGraceSeconds);
    }
    std::optional<double> left;
    if (timeoutSeconds > 0)
      left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left && *left <= 0 && (timedOut || stopped)) {
      kill(-child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (left && *left <= 0) {
      kill(-child, SIGTERM);
      timedOut = true;
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(kStopGraceSeconds);
      continue;
    }
    AwaitChildSignal(left);
  }
  if (noted) ForgetChild(child);
  TakeTerminalBack();

  if (timedOut) return {ChildOutcome::Kind::kTimedOut, 0};
  if (stopped) return {ChildOutcome::Kind::kStopped, 0};
  return OutcomeOf(status);
}

namespace {

// The children of the jobs read nothing: one /dev/null serves them all.
int NoInput() {
  static const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return input;
}

}  // namespace

int StartChild(ChildSet& set, const ChildStart& wanted) {
  int id = set.nextId++;
  int input = NoInput();
  int startError = input < 0 ? ENXIO : 0;
  int output = -1;
  if (startError == 0) {
    output = CreateAfresh(wanted.output);
    if (output < 0) startError = errno;
  }
  pid_t child = -1;
  if (startError == 0) {
    CloneArgs start{};
    start.takesTerminal = false;
    start.directory = wanted.directory.empty() ? nullptr : wanted.directory.c_str();
    start.input = input;
    start.output = output;
    child = Spawn(wanted.argv, wanted.settings, start, startError);
  }
  if (output >= 0) close(output);
  if (child < 0) {
    set.unstarted.push_back({id, {ChildOutcome::Kind::kNotStarted, startError}});
    return id;
  }
  Running running;
  running.id = id;
  running.pid = child;
  running.timed = wanted.timeoutSeconds > 0;
  if (running.timed) NoteChild(child);
  running.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(wanted.timeoutSeconds));
  set.running.push_back(running);
  return id;
}

std::vector<Finished> AwaitChildren(ChildSet& set, double maxSeconds) {
  std::vector<Finished> finished;
  finished.swap(set.unstarted);
  bool waited = !finished.empty();
  while (true) {
    for (std::size_t i = 0; i < set.running.size();) {
      Running& child = set.running[i];
      int status = 0;
      pid_t done = waitpid(child.pid, &status, WNOHANG);
      if (done != child.pid) {
        ++i;
        continue;
      }
      if (child.timed) ForgetChild(child.pid);
      ChildOutcome outcome = OutcomeOf(status);
      if (child.timedOut) outcome = {ChildOutcome::Kind::kTimedOut, 0};
      else if (child.stopping) outcome = {ChildOutcome::Kind::kStopped, 0};
      finished.push_back({child.id, outcome});
      set.running.erase(set.running.begin() + static_cast<std::ptrdiff_t>(i));
    }
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point when) {
      if (!next || when < *next) next = when;
    };
    for (Running& child : set.running) {
      if (child.stopping && now >= child.killAt) {
        kill(-child.pid, SIGKILL);
        child.killAt = Clock::time_point::max();
      } else if (!child.stopping && child.timed && now >= child.deadline) {
        child.timedOut = true;
        Ask(child);
      }
      if (child.stopping && child.killAt != Clock::time_point::max()) consider(child.killAt);
      if (!child.stopping && child.timed) consider(child.deadline);
    }
    if (!finished.empty() || waited || set.running.empty()) return finished;
    double left = maxSeconds;
    if (next) left = std::min(left, std::chrono::duration<double>(*next - now).count());
    AwaitChildSignal(std::max(0.0, left));
    waited = true;
  }
}

void StopChild(ChildSet& set, int id) {
  for (Running& child : set.running)
    if (child.id == id && !child.stopping) Ask(child);
}

void StopAllChildren(ChildSet& set) {
  for (Running& child : set.running)
    if (!child.stopping) Ask(child);
  while (!set.running.empty()) AwaitChildren(set, kStopGraceSeconds);
  set.unstarted.clear();
}

}  // namespace runzelka

namespace runzelka {
namespace {

namespace fs = std::filesystem;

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
  auto killAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(kStopGraceSeconds));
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

void NoteChildrenIn(const std::string& folder) {
  noteFolder = folder;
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
  watcherSocket = ends[0];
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
