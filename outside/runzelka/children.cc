#include "outside/runzelka/children.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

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
  // The driver's handler would run here, in the driver's memory.
  signal(SIGINT, SIG_DFL);
  setpgid(0, 0);
  if (terminal >= 0 && start.takesTerminal) tcsetpgrp(terminal, getpid());
  if (terminal >= 0) signal(SIGTTOU, SIG_DFL);
  // A child that outlived a killed driver could write over the files a resumed one restores.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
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
                      const std::vector<std::string>& settings, double timeoutSeconds) {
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

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  bool timedOut = false;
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
    std::optional<double> left;
    if (timeoutSeconds > 0)
      left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left && *left <= 0 && timedOut) {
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
  TakeTerminalBack();

  if (timedOut) return {ChildOutcome::Kind::kTimedOut, 0};
  return OutcomeOf(status);
}

int StartChild(ChildSet& set, const ChildStart& wanted) {
  int id = set.nextId++;
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = open(wanted.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int startError = input < 0 || output < 0 ? errno : 0;
  pid_t child = -1;
  if (startError == 0) {
    CloneArgs start{};
    start.takesTerminal = false;
    start.directory = wanted.directory.empty() ? nullptr : wanted.directory.c_str();
    start.input = input;
    start.output = output;
    child = Spawn(wanted.argv, wanted.settings, start, startError);
  }
  if (input >= 0) close(input);
  if (output >= 0) close(output);
  if (child < 0) {
    set.unstarted.push_back({id, {ChildOutcome::Kind::kNotStarted, startError}});
    return id;
  }
  Running running;
  running.id = id;
  running.pid = child;
  running.timed = wanted.timeoutSeconds > 0;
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
