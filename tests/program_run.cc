/*
 * Runs one built program in a forked child and returns its exit status, standard output and
 * standard error. Standard input comes from a file and the two outputs go to files, all in a
 * scratch directory. Before exec the child sets its own process group, then the optional file-size
 * limit, user, tracing, working directory and environment. The parent polls waitpid every 2 ms
 * until the child ends or the deadline passes, and then kills the whole group. With measurePeak,
 * each traced stop goes through GoOn, which arms the exit stop after exec and reads VmHWM at exit.
 */
#include "tests/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelka::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp fills in the XXXXXX inside the string's own buffer, so afterwards pattern holds the
  // path it made.
  std::string pattern = (fs::temp_directory_path() / "zelka-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests make files read-only; give the rights back so everything can go.
  for (auto& entry : fs::recursive_directory_iterator(path_, ignored))
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) throw std::runtime_error("cannot write " + name);
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream file(path_ / name, std::ios::binary);
  // A missing file gives a marker that names it, so a byte comparison fails with a readable
  // message; ReadAll gives empty bytes instead.
  if (!file) return "<missing " + name + ">";
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool ScratchDir::Exists(const std::string& name) const { return fs::exists(path_ / name); }

std::map<std::string, std::string> ScratchDir::Files() const {
  std::map<std::string, std::string> files;
  for (auto& entry : fs::directory_iterator(path_))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = Read(entry.path().filename().string());
  return files;
}

std::string ProgramPath(const std::string& name) { return std::string(ZELKA_BIN_DIR) + "/" + name; }

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

namespace {

long PeakKiB(pid_t program) {
  std::ifstream status("/proc/" + std::to_string(program) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A traced program stopped: at its exit its peak is read; a signal it was getting is passed on.
void GoOn(pid_t program, int status, ProgramResult& result) {
  int signal = WSTOPSIG(status);
  // With PTRACE_O_TRACEEXIT the exit stop reports SIGTRAP | (PTRACE_EVENT_EXIT << 8) in the second
  // byte. The process still exists at that point, so its /proc status still holds the peak, and
  // the trap is not delivered.
  if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
    result.peakKiB = PeakKiB(program);
    signal = 0;
  } else if (signal == SIGTRAP) {
    // The stop after exec: from there on the program stops once more as it exits.
    ptrace(PTRACE_SETOPTIONS, program, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    signal = 0;
  }
  // Any other stop is resumed with its signal delivered; the two traps above are resumed with
  // none.
  ptrace(PTRACE_CONT, program, nullptr, signal);
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& dir, const ProgramOptions& options) {
  ScratchDir capture;
  fs::path inPath = capture.path() / "in", outPath = capture.path() / "out",
           errPath = capture.path() / "err";
  capture.Write("in", options.input);

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The child gets a group of its own, so kill(-child) at the deadline also reaches anything it
    // started.
    setpgid(0, 0);
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.userId >= 0) {
      auto id = static_cast<uid_t>(options.userId);
      // The groups and the gid are set before the uid, because once the process is no longer root
      // it cannot change them. Exit 126 marks a setup failure, told apart from 127 for a failed
      // exec.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    if (options.measurePeak && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, hence the copies, which live until exec.
    for (const auto& setting : options.environment) putenv(strdup(setting.c_str()));
    // The leak checker stops the program's threads through ptrace, which the test holds already.
    if (options.measurePeak) {
      const char* sanitizer = getenv("ASAN_OPTIONS");
      std::string off =
          "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
      putenv(strdup(off.c_str()));
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(options.timeoutSeconds);
  int status = 0;
  while (true) {
    pid_t done = waitpid(child, &status, WNOHANG);
    // WNOHANG returns 0 while the child runs. A ptrace stop is not an end, so the child is resumed
    // and polling continues.
    if (done == child && WIFSTOPPED(status)) {
      GoOn(child, status, result);
      continue;
    }
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      // A traced child can still report a stop after SIGKILL, so it is continued until it is
      // reaped.
      while (waitpid(child, &status, 0) == child && WIFSTOPPED(status))
        ptrace(PTRACE_CONT, child, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadAll(outPath);
  result.err = ReadAll(errPath);
  return result;
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  return bytes;
}

}  // namespace zelka::testing
