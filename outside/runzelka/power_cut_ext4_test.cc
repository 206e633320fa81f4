// A tournament on a real ext4 in a loop-mounted image, whose disk is caught at chosen moments:
// each copy of the image is what a power cut at that moment would have left. Each is mounted
// (its journal replays), resumed and compared with the run that was never cut off.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/program_run.h"

extern char** environ;

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kArmies = 5;
constexpr int kCopies = 14;

bool RunTool(const std::vector<std::string>& words, std::string* output = nullptr) {
  std::vector<std::string> args(words.begin() + 1, words.end());
  ProgramResult result = RunProgram(words[0], args, fs::current_path());
  if (output) *output = result.out + result.err;
  return result.status == 0;
}

// A mounted ext4 image, unmounted at the end whatever happens.
struct Mounted {
  Mounted(const fs::path& image, const fs::path& at) : point(at) {
    fs::create_directories(point);
    mounted = RunTool({"/usr/bin/mount", "-o", "loop", image.string(), point.string()}, &why);
  }
  ~Mounted() {
    if (mounted) RunTool({"/usr/bin/umount", point.string()});
  }
  fs::path point;
  bool mounted = false;
  std::string why;
};

std::vector<pid_t> SessionMembers(pid_t session) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string stat = ReadAll(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, sessionId = 0;
    if (rest >> state >> parent >> group >> sessionId && sessionId == session && state != 'Z')
      members.push_back(std::stoi(stat));
  }
  return members;
}

// Stops every program of the session, so that nothing new is written while the disk is read.
void Signal(pid_t session, int signal) {
  for (int round = 0; round < 3; ++round) {
    for (pid_t member : SessionMembers(session)) kill(member, signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The image as the disk holds it: read until two reads agree, so that no write of the kernel's
// came in between.
std::string CatchDisk(const fs::path& image) {
  std::string before = ReadAll(image);
  for (int again = 0; again < 20; ++again) {
    std::string now = ReadAll(image);
    if (now == before) return now;
    before = std::move(now);
  }
  return before;
}

std::map<std::string, std::string> Outcome(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "runzelka.dat")
      files[entry.path().filename().string()] = ReadAll(entry.path());
  return files;
}

TEST(PowerCutOnExt4, EveryCaughtDiskGoesOnToTheSameTournament) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: loop devices and mounts are root's";
  std::string mkfs = access("/usr/sbin/mkfs.ext4", X_OK) == 0 ? "/usr/sbin/mkfs.ext4"
                                                             : "/sbin/mkfs.ext4";
  if (access(mkfs.c_str(), X_OK) != 0)
    GTEST_SKIP() << "mkfs.ext4 is missing; scripts/setup installs e2fsprogs";
  ScratchDir work;
  fs::path image = work.path() / "disk.img";
  std::ofstream(image).close();
  fs::resize_file(image, 48 << 20);
  std::string why;
  ASSERT_TRUE(RunTool({mkfs, "-q", "-F", image.string()}, &why)) << why;
  std::vector<std::string> copies;
  std::map<std::string, std::string> expected;
  {
    Mounted disk(image, work.path() / "live");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a loop device here: " << disk.why;
    fs::path dir = disk.point / "arena";
    fs::create_directory(dir);
    LayOut(dir, kArmies);
    // The armies and the configuration are on the disk before the tournament starts.
    ASSERT_TRUE(RunTool({"/usr/bin/sync"}));

    std::string program = ProgramPath("runzelka");
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry) settings.push_back(*entry);
    settings.push_back(kSeed);
    pid_t driver = fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
      setsid();
      int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, 0), dup2(quiet, 1), dup2(quiet, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv = {program.data(), const_cast<char*>("--fast"), nullptr};
      std::vector<char*> envp;
      for (auto& setting : settings) envp.push_back(setting.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Moments spread over the run; the run stands still while its disk is caught.
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> pause(5, 60);
    int status = 0;
    while (waitpid(driver, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      if (static_cast<int>(copies.size()) >= kCopies) continue;
      Signal(driver, SIGSTOP);
      copies.push_back(CatchDisk(image));
      Signal(driver, SIGCONT);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tournament failed";
    expected = Outcome(dir);
    ASSERT_EQ(expected["final.dat"], " 1 \r\n");
  }
  ASSERT_GE(copies.size(), 5u) << "the tournament ended before enough moments were caught";

  int ended = 0;
  std::vector<std::string> wentOnAt;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i + 1) + " of " + std::to_string(copies.size()));
    fs::path copy = work.path() / ("copy-" + std::to_string(i) + ".img");
    std::ofstream(copy, std::ios::binary) << copies[i];
    Mounted disk(copy, work.path() / ("copy-" + std::to_string(i)));
    ASSERT_TRUE(disk.mounted) << disk.why;
    fs::path dir = disk.point / "arena";
    ProgramOptions options;
    options.environment = {kSeed};
    ProgramResult result = RunProgram(ProgramPath("runzelka"), {"--fast", "--resume"}, dir, options);
    std::string where = "its end";
    if (result.status != 0 && result.err.find("no tournament to resume") != std::string::npos) {
      result = RunProgram(ProgramPath("runzelka"), {"--fast"}, dir, options);
      where = "a new start";
    }
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    if (auto at = result.out.find(" at step "); at != std::string::npos)
      where = result.out.substr(at + 4, result.out.find('.', at) - at - 4);
    wentOnAt.push_back(where);
    std::map<std::string, std::string> files = Outcome(dir);
    for (const auto& [name, bytes] : expected) EXPECT_EQ(files[name], bytes) << name;
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(expected.contains(name)) << "left behind: " << name;
    ++ended;
  }
  std::cout << ended << " disks caught during a tournament on ext4, each mounted, resumed and "
               "ended as the uninterrupted run; they went on from:";
  for (const auto& where : wentOnAt) std::cout << " " << where << ";";
  std::cout << "\n";
  // Caught while the tournament was under way, not all before it began.
  EXPECT_NE(std::count(wentOnAt.begin(), wentOnAt.end(), "a new start"),
            static_cast<std::ptrdiff_t>(wentOnAt.size()));
}

}  // namespace
}  // namespace zelka::testing
