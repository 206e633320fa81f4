// Tournaments on real file systems (ext4, XFS, btrfs), each in a loop-mounted image, at one job
// and at three, whose disk is caught at moments spread over the whole run: each copy of the image
// is what a power cut at that moment would have left. Each copy is mounted (its journal or log
// replays), resumed and compared with the run that was never cut off.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
constexpr int kCopies = 8;

struct FileSystem {
  const char* name;
  const char* mkfs;
  const char* overwrite;  // mkfs's option to write over whatever the image holds
  int megabytes;          // no less than its mkfs accepts; the image is sparse
  const char* package;
  // btrfs remembers a file system's device by the file system's id, which every copy shares with
  // the image it was caught from; older kernels refuse a copy older than the device they
  // remember under another loop device's name.
  bool forgetDevices;
};

constexpr FileSystem kFileSystems[] = {
    {"ext4", "mkfs.ext4", "-F", 48, "e2fsprogs", false},
    {"XFS", "mkfs.xfs", "-f", 300, "xfsprogs", false},
    {"btrfs", "mkfs.btrfs", "-f", 110, "btrfs-progs", true},
};

// The program's path in the system's folders, or "" where it is not installed.
std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (std::string path = std::string(dir) + "/" + name; access(path.c_str(), X_OK) == 0)
      return path;
  return "";
}

bool RunTool(const std::vector<std::string>& words, std::string* output = nullptr) {
  std::vector<std::string> args(words.begin() + 1, words.end());
  ProgramResult result = RunProgram(Tool(words[0]), args, fs::current_path());
  if (output) *output = result.out + result.err;
  return result.status == 0;
}

// A mounted image, unmounted at the end whatever happens.
struct Mounted {
  Mounted(const fs::path& image, const fs::path& at) : point(at) {
    fs::create_directories(point);
    mounted = RunTool({"mount", "-o", "loop", image.string(), point.string()}, &why);
  }
  ~Mounted() {
    if (mounted) RunTool({"umount", point.string()});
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

// Stops every program of the session, so that nothing new is written while the disk is read;
// again, for a program started while the others were being stopped.
void Stop(pid_t session) {
  for (int round = 0; round < 3; ++round) {
    for (pid_t member : SessionMembers(session)) kill(member, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Nothing starts while every program stands still, so they all go on at once.
void Continue(pid_t session) {
  for (pid_t member : SessionMembers(session)) kill(member, SIGCONT);
}

// The image's bytes where it has any, by offset: its holes are left out, so that a mostly empty
// image is quick to read and to copy.
using Extents = std::vector<std::pair<off_t, std::string>>;

std::optional<Extents> ReadExtents(int image) {
  Extents extents;
  for (off_t data = lseek(image, 0, SEEK_DATA); data >= 0; data = lseek(image, data, SEEK_DATA)) {
    off_t hole = lseek(image, data, SEEK_HOLE);
    std::string bytes(hole - data, '\0');
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t got = pread(image, bytes.data() + done, bytes.size() - done, data + done);
      if (got <= 0) return std::nullopt;
      done += got;
    }
    extents.emplace_back(data, std::move(bytes));
    data = hole;
  }
  return extents;
}

// The image as the disk holds it, written to `copy` as a sparse file of the same size: read
// until two reads agree, so that no write of the kernel's came in between.
bool CatchDisk(const fs::path& image, const fs::path& copy) {
  int in = open(image.c_str(), O_RDONLY);
  std::optional<Extents> before = ReadExtents(in);
  for (int again = 0; before && again < 20; ++again) {
    std::optional<Extents> now = ReadExtents(in);
    if (now == before) break;
    before = std::move(now);
  }
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool whole = in >= 0 && before && out >= 0 && ftruncate(out, lseek(in, 0, SEEK_END)) == 0;
  for (const auto& [offset, bytes] : whole ? *before : Extents())
    whole = whole &&
            pwrite(out, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return whole;
}

// runzelka in a session of its own in `dir`, its output and errors into the pipe it gives.
std::pair<pid_t, int> StartDriver(const fs::path& dir, int jobs) {
  std::string program = ProgramPath("runzelka"), width = std::to_string(jobs);
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) settings.push_back(*entry);
  settings.push_back(kSeed);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  pid_t driver = fork();
  if (driver < 0) throw std::runtime_error("fork failed");
  if (driver == 0) {
    setsid();
    // Below the test's own priority, so that the test reads each line as it comes and does not
    // fall behind a driver that is near its end.
    errno = 0;
    if (nice(10) == -1 && errno != 0) _exit(126);
    int quiet = open("/dev/null", O_RDONLY);
    dup2(quiet, 0), dup2(pipe_ends[1], 1), dup2(pipe_ends[1], 2);
    close(pipe_ends[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv = {program.data(), const_cast<char*>("--fast"),
                               const_cast<char*>("--jobs"), width.data(), nullptr};
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  return {driver, pipe_ends[0]};
}

// What the driver shows, read line by line as it comes.
struct Output {
  int pipe;
  std::string pending;  // read, not yet given out as a line
  std::string all;      // everything, for a failure's message
};

enum class Next { kLine, kQuiet, kEnd };

// The next line, waited for at most `waitMs` (-1: as long as it takes).
Next ReadLine(Output& output, std::string& line, int waitMs) {
  while (true) {
    if (auto end = output.pending.find('\n'); end != std::string::npos) {
      line = output.pending.substr(0, end);
      output.pending.erase(0, end + 1);
      return Next::kLine;
    }
    pollfd ready{output.pipe, POLLIN, 0};
    if (poll(&ready, 1, waitMs) == 0) return Next::kQuiet;
    char bytes[4096];
    ssize_t got = read(output.pipe, bytes, sizeof bytes);
    if (got <= 0) return Next::kEnd;
    output.pending.append(bytes, got);
    output.all.append(bytes, got);
  }
}

std::map<std::string, std::string> Outcome(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "runzelka.dat")
      files[entry.path().filename().string()] = ReadAll(entry.path());
  return files;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

void PrintTo(const FileSystem& system, std::ostream* out) { *out << system.name; }

class PowerCut : public ::testing::TestWithParam<std::tuple<FileSystem, int>> {};

TEST_P(PowerCut, EveryCaughtDiskGoesOnToTheSameTournament) {
  const auto& [system, jobs] = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root: loop devices and mounts are root's";
  if (Tool(system.mkfs).empty())
    GTEST_SKIP() << system.mkfs << " is missing; scripts/setup installs " << system.package;
  auto started = Clock::now();
  ScratchDir work;
  fs::path image = work.path() / "disk.img";
  std::ofstream(image).close();
  fs::resize_file(image, static_cast<std::uintmax_t>(system.megabytes) << 20);
  std::string why;
  ASSERT_TRUE(RunTool({system.mkfs, "-q", system.overwrite, image.string()}, &why)) << why;

  std::vector<fs::path> copies;
  std::vector<std::string> moments;
  std::map<std::string, std::string> expected;
  {
    Mounted disk(image, work.path() / "live");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a loop device here: " << disk.why;
    fs::path dir = disk.point / "arena";
    fs::create_directory(dir);
    LayOut(dir, kArmies);
    // The armies and the configuration are on the disk before the tournament starts.
    ASSERT_TRUE(RunTool({"sync"}));

    // The moments are steps spread evenly from the first to the fourth from the end, each caught
    // a drawn while after the line that names it, or at the next line if that comes first: early,
    // middle and late whatever the pace. The last steps with more than one job take in battles
    // fought ahead within milliseconds each, and the driver must not end before the last moment.
    auto [driver, pipe] = StartDriver(dir, jobs);
    Output output{pipe, "", ""};
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> settle(0, 25);
    const std::regex total(R"( in (\d+) steps\.)"), step(R"(\b[Ss]tep (\d+))");
    std::vector<int> targets;
    std::string line;
    bool held = false;
    int status = 0;
    bool reaped = false;
    while (held || ReadLine(output, line, -1) == Next::kLine) {
      held = false;
      std::smatch match;
      if (targets.empty() && std::regex_search(line, match, total))
        for (int i = 0, steps = std::stoi(match[1]); i < kCopies; ++i)
          targets.push_back(1 + i * (steps - 4) / (kCopies - 1));
      if (copies.size() == targets.size() || !std::regex_search(line, match, step) ||
          std::stoi(match[1]) < targets[copies.size()])
        continue;
      std::string at = "step " + match[1].str();
      auto seen = Clock::now();
      Next after = ReadLine(output, line, settle(random));
      if (after == Next::kEnd) break;
      reaped = waitpid(driver, &status, WNOHANG) == driver;
      if (reaped) break;
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seen);
      Stop(driver);
      copies.push_back(work.path() / ("copy-" + std::to_string(copies.size()) + ".img"));
      bool caught = CatchDisk(image, copies.back());
      Continue(driver);
      ASSERT_TRUE(caught) << "cannot copy the image to " << copies.back();
      moments.push_back(at + " +" + std::to_string(waited.count()) + " ms");
      held = after == Next::kLine;
    }
    while (ReadLine(output, line, -1) == Next::kLine) continue;
    close(pipe);
    if (!reaped) waitpid(driver, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tournament failed:\n"
                                                               << output.all;
    ASSERT_FALSE(targets.empty()) << "no count of steps in:\n" << output.all;
    // On a busy machine the driver may still outrun the test over its last quick steps.
    ASSERT_GE(copies.size(), targets.size() - 2)
        << "the tournament ended before its moments; caught at: " << Joined(moments) << "\n"
        << output.all;
    expected = Outcome(dir);
    ASSERT_EQ(expected["final.dat"], " 1 \r\n");
  }

  // Mounted only now, one at a time: a copy bears the same id as the image it was caught from.
  std::vector<std::string> wentOnAt;
  int same = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i + 1) + " of " + std::to_string(copies.size()) +
                 ", caught at " + moments[i]);
    if (system.forgetDevices) {
      ASSERT_TRUE(RunTool({"btrfs", "device", "scan", "--forget"}, &why)) << why;
    }
    Mounted disk(copies[i], work.path() / ("copy-" + std::to_string(i)));
    ASSERT_TRUE(disk.mounted) << disk.why;
    fs::path dir = disk.point / "arena";
    ProgramOptions options;
    options.environment = {kSeed};
    ProgramResult result =
        RunProgram(ProgramPath("runzelka"), {"--fast", "--resume"}, dir, options);
    std::string where = "its end";
    if (result.status != 0 && result.err.find("no tournament to resume") != std::string::npos) {
      result = RunProgram(ProgramPath("runzelka"), {"--fast", "--jobs", std::to_string(jobs)}, dir,
                          options);
      where = "a new start";
    }
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    if (auto at = result.out.find(" at step "); at != std::string::npos)
      where = result.out.substr(at + 4, result.out.find('.', at) - at - 4);
    wentOnAt.push_back(moments[i] + ": " + where);
    std::map<std::string, std::string> files = Outcome(dir);
    same += files == expected;
    for (const auto& [name, bytes] : expected) EXPECT_EQ(files[name], bytes) << name;
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(expected.contains(name)) << "left behind: " << name;
    fs::remove(copies[i]);
  }
  std::cout << wentOnAt.size() << " disks caught during a tournament on " << system.name << " at "
            << jobs << (jobs == 1 ? " job" : " jobs") << ", each mounted and resumed; " << same
            << " ended as the uninterrupted run; in "
            << std::chrono::duration<double>(Clock::now() - started).count()
            << " s; caught at, and went on from:";
  for (const auto& where : wentOnAt) std::cout << " " << where << ";";
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(RealFileSystems, PowerCut,
                         ::testing::Combine(::testing::ValuesIn(kFileSystems),
                                            ::testing::Values(1, 3)),
                         [](const ::testing::TestParamInfo<PowerCut::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_jobs_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zelka::testing
