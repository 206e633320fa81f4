// A tournament folder that others may write: nothing another user put there is run, obeyed or
// written through, and the user's own tournament still goes on as in a folder of its own.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/disk.h"
#include "outside/runzelka/durable.h"
#include "tests/driver_testing.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kVictim = "the victim's own bytes\n";

bool IsRoot() { return geteuid() == 0; }

unsigned long long StartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  // From the state, the 20th field on is the start time.
  for (int i = 0; i < 20; ++i) rest >> field;
  return std::stoull(field);
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  return !all.empty() && all[all.rfind(')') + 2] != 'Z';
}

// A sleep in a session of its own that works in `folder`, as a battle left running would.
pid_t StartSleeper(const fs::path& folder) {
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (chdir(folder.c_str()) != 0) _exit(126);
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its start time is read once it is the sleep, no longer this test's copy.
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child;
}

// The battle program, that stops the driver with SIGTERM once, at the third battle or later,
// and keeps a mark of every battle it fights after.
std::string StoppingBattle(const ScratchDir& tools) {
  return WriteScript(
      tools, "battle",
      "if [ -d \"$0.stopped\" ]; then echo >> \"$0.after\"\n"
      "elif [ $n -ge 3 ] && mkdir \"$0.stopped\" 2>/dev/null; then kill -TERM $PPID; fi\n"
      "exec \"$REAL_VANTREL\" \"$@\"");
}

void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A note a killed driver would leave, for a process the test chose, with the owner and mode
// the case gives.
TEST(SharedFolder, NotesLeadOnlyToTheUsersOwnBattlesInTheTournament) {
  struct Case {
    const char* name;
    bool worksInTournament;
    uid_t owner;  // -1: the test's own user
    mode_t mode;
    bool stopped;
    const char* said;
  };
  const uid_t self = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"a real leftover battle", true, self, 0644, true,
       "Stopped 1 program that the runzelka before this one left running: sleep."},
      {"a process working elsewhere", false, self, 0644, false,
       ") running: it is noted as a battle, but it works outside the tournament's folder."},
      {"another user's note", true, kNobody, 0644, false, ", which belongs to nobody, not to you"},
      {"a note anyone can write", true, self, 0666, false, ", which can be written by anyone."},
      {"a note its group can write", true, self, 0664, false,
       ", which can be written by its group, not only by you."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.owner != self && !IsRoot()) {
      std::cout << "skipped without root: " << test.name << '\n';
      continue;
    }
    ScratchDir dir, elsewhere;
    LayOut(dir, 3);
    pid_t sleeper = StartSleeper(test.worksInTournament ? dir.path() : elsewhere.path());
    fs::create_directory(dir.path() / "runzelka.work");
    std::string note = "runzelka.work/child-" + std::to_string(sleeper);
    dir.Write(note, std::to_string(StartTime(sleeper)) + "\n");
    ASSERT_EQ(chmod((dir.path() / note).c_str(), test.mode), 0);
    if (test.owner != self) {
      ASSERT_EQ(chown((dir.path() / note).c_str(), test.owner, -1), 0);
    }

    // Even a new start looks for what a driver before it left.
    ProgramResult result = Drive(dir, {});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(test.said), std::string::npos) << result.out;
    if (!test.stopped) {
      EXPECT_EQ(result.out.find("Stopped"), std::string::npos) << result.out;
    }
    // A stopped child stays a zombie until this test reaps it.
    EXPECT_EQ(Alive(sleeper), !test.stopped);
    Reap(sleeper);
  }
}

// A tournament stopped by SIGTERM at its third battle, fought by a battle program of the
// user's choosing; then its record is left as it is or handed over as the case says.
TEST(SharedFolder, ARecordAnotherUserCouldHaveWrittenRunsOnlyProgramsNamedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> handOver;  // empty: the record stays the user's own
    bool needsRoot;
    const char* why;
  };
  const Case cases[] = {
      {"the user's own record", {}, false, nullptr},
      {"another user's record",
       [](const fs::path& record) { ASSERT_EQ(chown(record.c_str(), kNobody, -1), 0); }, true,
       "runzelka.dat belongs to nobody, not to you (root), so the programs it names are not run"},
      {"a record anyone can write",
       [](const fs::path& record) { ASSERT_EQ(chmod(record.c_str(), 0666), 0); }, false,
       "runzelka.dat can be written by anyone, so the programs it names are not run"},
      {"a record its group can write",
       [](const fs::path& record) { ASSERT_EQ(chmod(record.c_str(), 0664), 0); }, false,
       "runzelka.dat can be written by its group, not only by you, so the programs it names are "
       "not run"},
  };
  const auto expected = Uninterrupted(4);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.needsRoot && !IsRoot()) {
      std::cout << "skipped without root: " << test.name << '\n';
      continue;
    }
    ScratchDir dir, tools;
    LayOut(dir, 4);
    std::string battle = StoppingBattle(tools);
    ProgramResult stopped = Drive(dir, {"--battle", battle});
    ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.out << stopped.err;
    if (test.handOver) test.handOver(dir.path() / "runzelka.dat");
    std::string calls = tools.Read("battle.after");

    if (test.why) {
      // Not run, by the command a person types nor by a batch script's; nothing changes.
      auto before = dir.Files();
      for (const char* resume : {"--resume", "--resume-or-start"}) {
        ProgramResult refused = Drive(dir, {resume});
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find(std::string(test.why) +
                                   "; nothing was changed. To go on, name them again if they "
                                   "are yours: runzelka --resume --battle " +
                                   battle),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(tools.Read("battle.after"), calls);
        EXPECT_EQ(dir.Files(), before);
      }
    }
    std::vector<std::string> again = {"--resume"};
    if (test.why) again.insert(again.end(), {"--battle", battle});
    ProgramResult resumed = Drive(dir, again);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    if (test.why) {
      EXPECT_NE(resumed.out.find(std::string(test.why) +
                                 "; going on with those named on the command line."),
                std::string::npos)
          << resumed.out;
    }
    EXPECT_EQ(TournamentFiles(dir), expected);
    // The record written since is the user's alone again.
    struct stat record;
    ASSERT_EQ(stat((dir.path() / "runzelka.dat").c_str(), &record), 0);
    EXPECT_EQ(record.st_uid, geteuid());
    EXPECT_EQ(record.st_mode & 022, 0u);
  }
}

// A folder shared with a group (setgid, group-writable, umask 002): the user's own record
// still resumes with the programs it names.
TEST(SharedFolder, InAFolderAGroupSharesTheUsersOwnRecordResumes) {
  const auto expected = Uninterrupted(4);
  ScratchDir dir, tools;
  LayOut(dir, 4);
  ASSERT_EQ(chmod(dir.path().c_str(), 02775), 0);
  std::string battle = StoppingBattle(tools);
  mode_t before = umask(002);
  ProgramResult stopped = Drive(dir, {"--battle", battle, "--jobs", "2"});
  ProgramResult resumed = Drive(dir, {"--resume", "--jobs", "2"});
  umask(before);
  ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.out << stopped.err;
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(resumed.out.find("not run"), std::string::npos) << resumed.out;
  EXPECT_EQ(TournamentFiles(dir), expected);
  // The record's own battle program fought on.
  EXPECT_TRUE(tools.Exists("battle.after"));
}

// The backup, the work folder and the logs: a link or another user's folder planted at their
// names is never written through.
TEST(SharedFolder, TheDriversFoldersAreUsedOnlyWhenTheyAreTheUsersOwn) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir& dir, const fs::path& victims)> plant;
    bool needsRoot;
    const char* refused;  // what the driver says; null: it plays on, in a folder made anew
  };
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
  };
  const Case cases[] = {
      {"runzelka.bak a link",
       [&link](const ScratchDir& dir, const fs::path& victims) {
         link(victims, dir.path() / "runzelka.bak");
       },
       false, "cannot use runzelka.bak: it is a symbolic link"},
      {"runzelka.bak/odd a link",
       [&link](const ScratchDir& dir, const fs::path& victims) {
         link(victims / "odd", dir.path() / "runzelka.bak/odd");
       },
       false, "cannot use runzelka.bak/odd: it is a symbolic link"},
      {"runzelka.bak another user's",
       [](const ScratchDir& dir, const fs::path&) {
         fs::create_directory(dir.path() / "runzelka.bak");
         ASSERT_EQ(chown((dir.path() / "runzelka.bak").c_str(), kNobody, -1), 0);
       },
       true, "cannot use runzelka.bak: it belongs to nobody, not to you (root)"},
      {"runzelka.bak/even another user's",
       [](const ScratchDir& dir, const fs::path&) {
         fs::create_directories(dir.path() / "runzelka.bak/even");
         ASSERT_EQ(chown((dir.path() / "runzelka.bak/even").c_str(), kNobody, -1), 0);
       },
       true, "cannot use runzelka.bak/even: it belongs to nobody, not to you (root)"},
      {"runzelka.work a link",
       [&link](const ScratchDir& dir, const fs::path& victims) {
         link(victims, dir.path() / "runzelka.work");
       },
       false, nullptr},
      {"runzelka.log a link",
       [&link](const ScratchDir& dir, const fs::path& victims) {
         link(victims, dir.path() / "runzelka.log");
       },
       false, nullptr},
  };
  const auto expected = Uninterrupted(3);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.needsRoot && !IsRoot()) {
      std::cout << "skipped without root: " << test.name << '\n';
      continue;
    }
    ScratchDir dir, victims;
    LayOut(dir, 3);
    for (const char* half : {"odd", "even"}) {
      fs::create_directory(victims.path() / half);
      victims.Write(std::string(half) + "/tstats.dat", kVictim);
    }
    test.plant(dir, victims.path());
    auto before = victims.Files();
    ProgramResult result = Drive(dir, {"--jobs", "2"});
    if (test.refused) {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_NE(result.err.find(test.refused), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(TournamentFiles(dir), expected);
    }
    EXPECT_EQ(victims.Files(), before);
  }
}

// A backup copy is restored only when it is the user's own plain file.
TEST(SharedFolder, ABackupIsRestoredOnlyFromTheUsersOwnFiles) {
  ScratchDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  dir.Write("tround.dat", "before\r\n");
  dir.Write("tstats.dat", "report\r\n");
  runzelka::RealDisk disk;
  runzelka::TickingClock clock(1);
  runzelka::Durable durable(disk, clock);
  runzelka::Tournament tournament;
  tournament.settings.flush = false;
  durable.BeginZelkaRun(tournament, 1);
  // zelka replaces a file by renaming a new one over it; only its report is appended to.
  dir.Write("new", "after\r\n");
  fs::rename(dir.path() / "new", dir.path() / "tround.dat");
  dir.Write("tstats.dat", "report\r\nmore\r\n");
  auto restoreFails = [&durable, &tournament]() -> std::string {
    try {
      durable.Restore(tournament);
    } catch (const runzelka::FileError& error) {
      return error.what();
    }
    return "";
  };

  fs::rename(dir.path() / "runzelka.bak/odd/tstats.dat", dir.path() / "kept");
  fs::create_symlink(dir.path() / "kept", dir.path() / "runzelka.bak/odd/tstats.dat");
  EXPECT_EQ(restoreFails(), "the copy of tstats.dat is missing from runzelka.bak/odd");
  EXPECT_FALSE(disk.HeldInBackup("runzelka.bak/odd", "tstats.dat"));
  fs::remove(dir.path() / "runzelka.bak/odd/tstats.dat");
  fs::rename(dir.path() / "kept", dir.path() / "runzelka.bak/odd/tstats.dat");
  if (IsRoot()) {
    ASSERT_EQ(chown((dir.path() / "runzelka.bak/odd/tstats.dat").c_str(), kNobody, -1), 0);
    EXPECT_EQ(restoreFails(),
              "the copy of tstats.dat in runzelka.bak/odd belongs to nobody, not to you (root); "
              "it is not restored");
    EXPECT_FALSE(disk.HeldInBackup("runzelka.bak/odd", "tstats.dat"));
    ASSERT_EQ(chown((dir.path() / "runzelka.bak/odd/tstats.dat").c_str(), 0, -1), 0);
  }
  EXPECT_TRUE(disk.HeldInBackup("runzelka.bak/odd", "tstats.dat"));
  EXPECT_EQ(restoreFails(), "");
  EXPECT_EQ(dir.Read("tround.dat"), "before\r\n");
  EXPECT_EQ(dir.Read("tstats.dat"), "report\r\n");
  ASSERT_EQ(chdir(here), 0);
}

// A link planted at the name of every file the driver writes, pointing at a file of the user's
// elsewhere: the tournament ends as one in a clean folder, and no file elsewhere is written.
TEST(SharedFolder, NoFileIsWrittenThroughALinkPlantedAtItsName) {
  const auto expected = Uninterrupted(3);
  ScratchDir dir, victims, tools;
  LayOut(dir, 3);
  int planted = 0;
  auto plant = [&](const std::string& name) {
    std::string victim = "victim-" + std::to_string(++planted);
    victims.Write(victim, kVictim);
    fs::create_directories((dir.path() / name).parent_path());
    fs::remove(dir.path() / name);
    fs::create_symlink(victims.path() / victim, dir.path() / name);
  };
  // The names older drivers gave their new files too.
  for (const char* name : {"runzelka.dat", "bracket.html"})
    for (const char* suffix : {"", ".runzelka-new"}) plant(name + std::string(suffix));
  for (const char* name : {"tconf.dat", "batstat.dat", "tstats.dat", "trun.bat"})
    plant(name + std::string(".runzelka-new"));
  std::string battle = StoppingBattle(tools);
  ProgramResult stopped = Drive(dir, {"--battle", battle, "--jobs", "2"});
  ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.out << stopped.err;

  // What the resumed driver logs, under every name it may give a log.
  for (int step = 1; step <= 20; ++step) {
    std::string padded = std::to_string(step);
    padded.insert(0, 4 - padded.size(), '0');
    for (const char* what : {"zelka", "battle"})
      plant("runzelka.log/step-" + padded + "-" + what + ".log");
  }
  plant("runzelka.log/retries.log");
  auto before = victims.Files();
  ProgramResult resumed = Drive(dir, {"--resume", "--jobs", "2"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(TournamentFiles(dir), expected);
  EXPECT_EQ(victims.Files(), before);
  for (const char* name : {"runzelka.dat", "bracket.html"})
    EXPECT_FALSE(fs::is_symlink(dir.path() / name)) << name;
}

// A tournament file that is a link is neither backed up through it nor replaced: the driver
// stops and says why.
TEST(SharedFolder, ATournamentFileThatIsALinkStopsTheDriver) {
  ScratchDir dir, victims;
  LayOut(dir, 3);
  victims.Write("tconf.dat", dir.Read("tconf.dat"));
  fs::remove(dir.path() / "tconf.dat");
  fs::create_symlink(victims.path() / "tconf.dat", dir.path() / "tconf.dat");
  ProgramResult result = Drive(dir, {});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("cannot back up tconf.dat: it is a symbolic link, which is not "
                            "followed. Once that is mended, runzelka --resume "),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "tconf.dat"));
}

}  // namespace
}  // namespace zelka::testing
