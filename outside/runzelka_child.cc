#include "outside/runzelka_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace runzelka {
namespace {

// A standard stream on the terminal, when the driver runs in its foreground; -1 otherwise.
int terminal = -1;
termios savedTerminal{};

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

// Between fork and exec only async-signal-safe calls. A failed start is told to the parent
// through `report`, which the exec closes on success.
[[noreturn]] void BecomeChild(pid_t driver, int report, char* const* argv, char* const* envp) {
  setpgid(0, 0);
  if (terminal >= 0) {
    tcsetpgrp(terminal, getpid());
    signal(SIGTTOU, SIG_DFL);
  }
  // A child that outlived a killed driver could write over the files a resumed one restores.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != driver) _exit(127);
  execve(argv[0], argv, envp);
  int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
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

}  // namespace

void PrepareForChildren() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (terminal < 0 && isatty(stream) && tcgetpgrp(stream) == getpgrp() &&
        tcgetattr(stream, &savedTerminal) == 0)
      terminal = stream;
  // Taking the terminal back from a child's group would otherwise stop the driver.
  if (terminal >= 0) signal(SIGTTOU, SIG_IGN);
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
  pid_t driver = getpid();
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return {ChildOutcome::Kind::kNotStarted, error};
  }
  if (child == 0) {
    close(report[0]);
    BecomeChild(driver, report[1], argv.data(), envp.data());
  }
  close(report[1]);
  // Done on both sides so that neither depends on which runs first.
  setpgid(child, child);
  if (terminal >= 0) tcsetpgrp(terminal, child);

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
    if (timeoutSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      kill(-child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TakeTerminalBack();

  if (got == static_cast<ssize_t>(sizeof startError))
    return {ChildOutcome::Kind::kNotStarted, startError};
  if (timedOut) return {ChildOutcome::Kind::kTimedOut, 0};
  if (WIFSIGNALED(status)) return {ChildOutcome::Kind::kSignalled, WTERMSIG(status)};
  return {ChildOutcome::Kind::kExited, WEXITSTATUS(status)};
}

}  // namespace runzelka
