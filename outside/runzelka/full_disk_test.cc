// A tournament on a disk that fills up while it is played: a small tmpfs, and a filler file
// that takes its space at different moments. Every stop must say what happened and how to go
// on, and a resume once there is room again must end with the uninterrupted run's files. With
// several jobs, a battle ahead that finds no room must not stop the tournament.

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
  options.environment = {kSeed, "REAL_VANTREL=" + ProgramPath("vantrel")};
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

std::map<std::string, std::string> Reference() {
  ScratchDir reference;
  LayOut(reference, kArmies);
  EXPECT_EQ(Drive(reference.path(), {}).status, 0);
  return FilesIn(reference.path());
}

// The disk full from the start (afterRounds -1) with a little room left, or full at once after
// some rounds were played.
struct Moment {
  int afterRounds;
  int leftKiB;
};

// Plays the tournament laid out in `laidOut` on the disk, which fills at the moment, with `args`;
// a stop must say why and how to go on, and going on with room again must end the tournament as
// `expected`. Gives the first run.
ProgramResult PlayAsTheDiskFills(const SmallDisk& disk, const fs::path& laidOut,
                                 const Moment& moment, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& expected) {
  SCOPED_TRACE("full after " + std::to_string(moment.afterRounds) + " rounds with " +
               std::to_string(moment.leftKiB) + " KiB left");
  fs::path dir = disk.point / "tournament", filler = disk.point / "filler";
  fs::remove_all(dir);
  fs::remove(filler);
  fs::copy(laidOut, dir);
  if (moment.afterRounds < 0) Fill(filler, moment.leftKiB);
  std::atomic<bool> over{false};
  std::thread filling([&] {
    if (moment.afterRounds < 0) return;
    while (!over && RoundsPlayed(dir) < moment.afterRounds)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!over) Fill(filler, moment.leftKiB);
  });
  ProgramResult stopped = Drive(dir, args);
  over = true;
  filling.join();
  if (stopped.status != 0) {
    std::cout << "stopped: " << stopped.err;
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    // The driver's own words, or the failed program's beside them, name the file; with several
    // jobs a program's words go to its log, and may be lost there when the disk was full.
    std::smatch named;
    const std::regex namesTheFile(R"(([\w./-]*\.[\w.-]+): No space left on device)");
    const std::regex showedNothing(R"(showed nothing in runzelka\.log/step-\d+-\w+\.log)");
    EXPECT_TRUE(std::regex_search(stopped.err, named, namesTheFile) ||
                std::regex_search(stopped.err, showedNothing))
        << stopped.err;
    // Only what the tournament needs may stop it, never a battle fought ahead in a folder of
    // its own.
    EXPECT_FALSE(named[1].str().starts_with("runzelka.work")) << stopped.err;
    // The command that goes on: --resume, or a new start where no record was ever written.
    std::smatch wayOn;
    const std::regex tellsTheWayOn(R"((^|\n)runzelka: .*)"
                                   R"((runzelka --resume |runzelka \S+ starts the tournament))");
    if (!std::regex_search(stopped.err, wayOn, tellsTheWayOn)) {
      ADD_FAILURE() << "no way on: " << stopped.err;
      return stopped;
    }
    std::vector<std::string> again = args;
    if (!wayOn[2].str().ends_with("starts the tournament")) again.push_back("--resume");
    fs::remove(filler);
    ProgramResult resumed = Drive(dir, again);
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  }
  EXPECT_EQ(FilesIn(dir), expected);
  return stopped;
}

TEST(FullDisk, EveryStopSaysWhyAndResumeEndsTheSameTournament) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir laidOut, holder;
  const std::map<std::string, std::string> expected = Reference();
  LayOut(laidOut, kArmies);

  SmallDisk disk(holder.path() / "disk");
  ASSERT_TRUE(disk.mounted) << disk.why;
  // The disk full from the start with a little room left, so that it fills at the step where
  // the files outgrow it; and full at once after some rounds were played.
  std::vector<Moment> moments;
  for (int left : {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64}) moments.push_back({-1, left});
  for (int rounds : {1, 4, 8, 11}) moments.push_back({rounds, 0});
  int stops = 0;
  for (const Moment& moment : moments)
    if (PlayAsTheDiskFills(disk, laidOut.path(), moment, {}, expected).status != 0) ++stops;
  std::cout << stops << " of " << moments.size() << " runs stopped on the full disk\n";
  EXPECT_GT(stops, 0);
}

// Battles ahead lay out a folder each, armies and all; on a disk too full for one, the battle is
// fought at its turn and no more are laid out for a while, which the driver says.
TEST(FullDisk, BattlesAheadWithoutRoomPauseAndNeverStopTheTournament) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir laidOut, holder, tools;
  const std::map<std::string, std::string> expected = Reference();
  LayOut(laidOut, kArmies);
  // Slow enough that battles are fought ahead, guesses too, all the way.
  std::string battle = WriteScript(tools, "battle", "sleep 0.1\nexec \"$REAL_VANTREL\" \"$@\"");

  SmallDisk disk(holder.path() / "disk");
  ASSERT_TRUE(disk.mounted) << disk.why;
  const std::vector<Moment> moments = {{-1, 0},  {-1, 64}, {-1, 128}, {-1, 192},
                                       {4, 32},  {8, 64},  {9, 48},   {10, 32}};
  int paused = 0;
  for (const Moment& moment : moments) {
    ProgramResult played = PlayAsTheDiskFills(disk, laidOut.path(), moment,
                                              {"--jobs", "3", "--battle", battle}, expected);
    if (played.out.find("guesses and battles ahead are paused until the next step") !=
        std::string::npos)
      ++paused;
  }
  std::cout << paused << " of " << moments.size() << " runs paused the battles ahead\n";
  EXPECT_GT(paused, 0);
}

}  // namespace
}  // namespace zelka::testing
