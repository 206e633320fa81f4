// A tournament on a disk that fills up while it is played: a small tmpfs, and a filler file
// that takes its space at different moments. Every stop must say what happened and how to go
// on, and a resume once there is room again must end with the uninterrupted run's files.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kArmies = 13;

// A small tmpfs, unmounted at the end whatever happens.
struct SmallDisk {
  explicit SmallDisk(const fs::path& at) : point(at) {
    fs::create_directories(point);
    ProgramResult result =
        RunProgram("/usr/bin/mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", point.string()},
                   fs::current_path());
    mounted = result.status == 0;
    why = result.err;
  }
  ~SmallDisk() {
    if (mounted) RunProgram("/usr/bin/umount", {point.string()}, fs::current_path());
  }
  fs::path point;
  bool mounted = false;
  std::string why;
};

// Takes all the room left, then gives back `leftKiB`.
void Fill(const fs::path& filler, int leftKiB) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string page(4096, 'f');
  off_t size = 0;
  for (ssize_t written; (written = write(fd, page.data(), page.size())) > 0;) size += written;
  ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - off_t{leftKiB} * 1024)), 0);
  close(fd);
}

int RoundsPlayed(const fs::path& dir) {
  int rounds = 0;
  for (const auto& line : SplitLines(ReadAll(dir / "tstats.dat")))
    if (line.starts_with("Battles won:")) ++rounds;
  return rounds;
}

ProgramResult Drive(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "--fast");
  ProgramOptions options;
  options.environment = {kSeed};
  options.timeoutSeconds = 60;
  return RunProgram(ProgramPath("runzelka"), args, dir, options);
}

std::map<std::string, std::string> FilesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"tconf.dat", "batstat.dat", "tround.dat", "warlist.dat", "tstats.dat",
                           "final.dat", "trun.bat", "results.dat"})
    if (fs::exists(dir / name)) files[name] = ReadAll(dir / name);
  return files;
}

TEST(FullDisk, EveryStopSaysWhyAndResumeEndsTheSameTournament) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir reference, laidOut, holder;
  LayOut(reference, kArmies);
  ASSERT_EQ(Drive(reference.path(), {}).status, 0);
  const std::map<std::string, std::string> expected = FilesIn(reference.path());
  LayOut(laidOut, kArmies);

  SmallDisk disk(holder.path() / "disk");
  ASSERT_TRUE(disk.mounted) << disk.why;
  // The disk full from the start with a little room left, so that it fills at the step where
  // the files outgrow it; and full at once after some rounds were played.
  struct Moment {
    int afterRounds;
    int leftKiB;
  };
  std::vector<Moment> moments;
  for (int left : {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64}) moments.push_back({-1, left});
  for (int rounds : {1, 4, 8, 11}) moments.push_back({rounds, 0});
  int stops = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE("full after " + std::to_string(moment.afterRounds) + " rounds with " +
                 std::to_string(moment.leftKiB) + " KiB left");
    fs::path dir = disk.point / "tournament", filler = disk.point / "filler";
    fs::remove_all(dir);
    fs::remove(filler);
    fs::copy(laidOut.path(), dir);
    if (moment.afterRounds < 0) Fill(filler, moment.leftKiB);
    std::atomic<bool> over{false};
    std::thread filling([&] {
      if (moment.afterRounds < 0) return;
      while (!over && RoundsPlayed(dir) < moment.afterRounds)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!over) Fill(filler, moment.leftKiB);
    });
    ProgramResult stopped = Drive(dir, {});
    over = true;
    filling.join();
    if (stopped.status != 0) {
      ++stops;
      std::cout << "stopped: " << stopped.err;
      EXPECT_EQ(stopped.status, 1) << stopped.err;
      // The driver's own words, or the failed program's beside them, name the file.
      const std::regex namesTheFile(R"([\w./-]*\.[\w.-]+: No space left on device)");
      EXPECT_TRUE(std::regex_search(stopped.err, namesTheFile)) << stopped.err;
      // The command that goes on: --resume, or a new start where no record was ever written.
      std::smatch wayOn;
      const std::regex tellsTheWayOn(R"((^|\n)runzelka: .*(runzelka --resume |runzelka \S+ starts the tournament))");
      ASSERT_TRUE(std::regex_search(stopped.err, wayOn, tellsTheWayOn)) << stopped.err;
      bool startsAnew = wayOn[2].str().ends_with("starts the tournament");
      fs::remove(filler);
      ProgramResult resumed = Drive(dir, startsAnew ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"--resume"});
      EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    }
    EXPECT_EQ(FilesIn(dir), expected);
  }
  std::cout << stops << " of " << moments.size() << " runs stopped on the full disk\n";
  EXPECT_GT(stops, 0);
}

}  // namespace
}  // namespace zelka::testing
