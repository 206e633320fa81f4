#include "outside/runzelka/child.h"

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
struct ChildStart {
  pid_t driver;
  int report;
  char* const* argv;
  char* const* envp;
};

// One child starts at a time; it needs its stack only until it execs.
alignas(16) char childStack[64 * 1024];

// The child runs in the driver's memory, on a stack of its own, until it execs: starting a
// program then copies nothing of the driver, which is most of what a fork costs. So only plain
// system calls here. A failed start is told to the driver through `report`, which the exec
// closes on success.
int BecomeChild(void* data) {
  const ChildStart& start = *static_cast<const ChildStart*>(data);
  // The driver's handler would run here, in the driver's memory.
  signal(SIGINT, SIG_DFL);
  setpgid(0, 0);
  if (terminal >= 0) {
    tcsetpgrp(terminal, getpid());
    signal(SIGTTOU, SIG_DFL);
  }
  // A child that outlived a killed driver could write over the files a resumed one restores.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != start.driver) _exit(127);
  sigprocmask(SIG_SETMASK, &childrenMask, nullptr);
  execve(start.argv[0], start.argv, start.envp);
  int error = errno;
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

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& settings, double timeoutSeconds) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> environment = EnvironmentWith(settings);
  std::vector<char*> argv = NullTerminated(words);
  std::vector<char*> envp = NullTerminated(environment);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {ChildOutcome::Kind::kNotStarted, errno};
  ChildStart start{getpid(), report[1], argv.data(), envp.data()};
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
    return {ChildOutcome::Kind::kNotStarted, cloneError};
  }

  // Until the exec, the child still reads `start` and the words from the driver's memory.
  int startError = 0;
  ssize_t got;
  do got = read(report[0], &startError, sizeof startError);
  while (got < 0 && errno == EINTR);
  close(report[0]);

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
    if (left && *left <= 0) {
      kill(-child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    AwaitChildSignal(left);
  }
  TakeTerminalBack();

  if (got == static_cast<ssize_t>(sizeof startError))
    return {ChildOutcome::Kind::kNotStarted, startError};
  if (timedOut) return {ChildOutcome::Kind::kTimedOut, 0};
  if (WIFSIGNALED(status)) return {ChildOutcome::Kind::kSignalled, WTERMSIG(status)};
  return {ChildOutcome::Kind::kExited, WEXITSTATUS(status)};
}

}  // namespace runzelka
