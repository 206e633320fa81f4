// The driver's durable state through the disk seam: what a resume trusts after a power cut, a
// torn save, lost data, a missing backup or a failed write or flush.

#include "outside/runzelka/durable.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/memory_disk.h"

namespace runzelka {
namespace {

using zelka::testing::MemoryDisk;

const std::map<std::string, std::string> kStartFiles = {
    {"tconf.dat", " 2 \r\n 3 \r\n"},     {"batstat.dat", " 0 \r\n 0 \r\n"},
    {"tround.dat", " 2 \r\n"},          {"warlist.dat", "A.WAR       \r\nB.WAR       \r\n"},
    {"tstats.dat", "report\r\n"},       {"trun.bat", "@echo off\r\nvantrel A.WAR B.WAR 02 1\r\n"},
    {"results.dat", "A.WAR\r\n"}};

Tournament Sample() {
  Tournament tournament;
  tournament.settings.zelka = "/a/long/path/to/zelka";
  tournament.settings.battle = "/a/long/path/to/vantrel";
  tournament.settings.launcher = {"/usr/bin/srun", "--quiet", "-n1"};
  return tournament;
}

// A disk with the files of a tournament after its start run, and the record of that run's
// battle, saved as the driver saves it.
// The clock moves on a second at every reading, so with the default delay of five seconds a
// session's first zelka run is a checkpoint and the next ones are not.
struct Played {
  MemoryDisk disk;
  TickingClock clock{1};
  Durable durable{disk, clock};
  Tournament tournament = Sample();

  Played() {
    for (const auto& [name, bytes] : kStartFiles) disk.Put(name, bytes);
    tournament.phase = Phase::kBattle;
    tournament.step = 1;
    durable.Save(tournament, true);
  }
  // The next zelka run as the driver makes it: its record, then zelka's writes, then the
  // record of its battle.
  void RunZelka() {
    durable.BeginZelkaRun(tournament, tournament.step + 1);
    disk.Replace("tround.dat", " 1 \r\n", 0666, false);
    disk.Replace("batstat.dat", " 1 \r\n 0 \r\n", 0666, false);
    disk.files["tstats.dat"] += "a round\r\n";
    tournament.phase = Phase::kBattle;
    durable.Save(tournament);
  }
  // What a driver started afresh on this disk trusts.
  std::optional<Tournament> Resumed() {
    TickingClock freshClock{1};
    Durable fresh(disk, freshClock);
    auto bytes = disk.Read(kRecordFile);
    return bytes ? fresh.TrustedRecord(*bytes) : std::nullopt;
  }
  // Puts back the files of the backup the trusted record names.
  void Restore(const Tournament& trusted) {
    TickingClock freshClock{1};
    Durable rollback(disk, freshClock);
    rollback.Restore(trusted);
  }
};

// Records saved while the driver read each file whole hold these digests; taken a piece at a
// time, they must come out the same, or those records would no longer be trusted.
TEST(Durable, TheFilesDigestIsTheOneEarlierRecordsHold) {
  MemoryDisk disk;
  for (const auto& [name, bytes] : kStartFiles) disk.Put(name, bytes);
  TickingClock clock{1};
  Durable durable(disk, clock);
  EXPECT_EQ(durable.FilesDigest(Phase::kFought), "261d47387dab70ce");
  EXPECT_EQ(durable.FilesDigest(Phase::kBattle), "f4754601b0c52ab0");
}

TEST(Durable, AResumeTrustsTheNewestRecordTheDiskBearsOut) {
  struct Case {
    const char* name;
    std::function<void(MemoryDisk&)> then;
    std::optional<Phase> trusted;  // nothing: no record is borne out
    int step;
  };
  auto powerCutAnd = [](std::function<void(MemoryDisk&)> more) {
    return [more](MemoryDisk& disk) {
      disk.PowerCut();
      more(disk);
    };
  };
  const Case cases[] = {
      {"nothing lost", [](MemoryDisk&) {}, Phase::kBattle, 2},
      {"a power cut after zelka's run", powerCutAnd([](MemoryDisk&) {}), Phase::kZelka, 2},
      {"zelka's files changed behind the record",
       [](MemoryDisk& disk) { disk.files["tround.dat"] = " 0 \r\n"; }, Phase::kZelka, 2},
      // The backup's record gives way to the one before, which the files bear out.
      {"a power cut, and a copy in the backup lost",
       powerCutAnd([](MemoryDisk& disk) { disk.files.erase("runzelka.bak/odd/tstats.dat"); }),
       Phase::kBattle, 1},
      {"a power cut, and another user's copy in the backup",
       powerCutAnd([](MemoryDisk& disk) { disk.foreign.insert("runzelka.bak/odd/tconf.dat"); }),
       Phase::kBattle, 1},
      {"files changed, and a copy in the backup lost",
       [](MemoryDisk& disk) {
         disk.files["tround.dat"] = " 0 \r\n";
         disk.files.erase("runzelka.bak/odd/tconf.dat");
       },
       std::nullopt, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Played played;
    played.RunZelka();
    test.then(played.disk);
    auto trusted = played.Resumed();
    ASSERT_EQ(trusted.has_value(), test.trusted.has_value());
    if (!trusted) continue;
    EXPECT_EQ(trusted->phase, *test.trusted);
    EXPECT_EQ(trusted->step, test.step);
    EXPECT_EQ(trusted->settings.launcher, played.tournament.settings.launcher);
    if (trusted->phase != Phase::kZelka) continue;
    // The rollback puts back every file as zelka found it.
    played.Restore(*trusted);
    for (const auto& [name, bytes] : kStartFiles) EXPECT_EQ(played.disk.files[name], bytes) << name;
  }
}

// However a save into the other slot is cut short, the record before it is still read.
TEST(Durable, ASaveCutShortLeavesTheRecordBeforeIt) {
  struct Case {
    const char* name;
    std::optional<std::size_t> keptBytes;  // of the slot's write; nothing: written whole
    bool powerCut;
  };
  const Case cases[] = {
      {"torn before its first byte", 0, false},
      {"torn in its header", 40, false},
      {"torn in its record", 200, false},
      {"written but not flushed when the power went", std::nullopt, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Played played;
    Tournament next = played.tournament;
    next.step = 2;
    played.disk.tearNextWrite = test.keptBytes;
    played.durable.Save(next);
    if (test.powerCut) played.disk.PowerCut();
    auto trusted = played.Resumed();
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->step, 1);
  }
  // A save written whole and flushed is the one read.
  Played played;
  played.RunZelka();
  played.disk.PowerCut();
  ASSERT_TRUE(played.Resumed());
  EXPECT_EQ(played.Resumed()->step, 2);
}

// A zelka run never begins on a backup or record that a failure left half made: the record
// stays the one before, and a resume rolls back nothing.
TEST(Durable, AFailedWriteOrFlushLeavesTheRecordBefore) {
  for (const char* failing : {"backup", "flush", "write"}) {
    SCOPED_TRACE(failing);
    Played played;
    played.disk.failing = {failing};
    EXPECT_THROW(played.RunZelka(), FileError);
    played.disk.failing.clear();
    for (bool powerCut : {false, true}) {
      if (powerCut) played.disk.PowerCut();
      auto trusted = played.Resumed();
      ASSERT_TRUE(trusted);
      EXPECT_EQ(trusted->phase, Phase::kBattle);
      EXPECT_EQ(trusted->step, 1);
    }
  }
}

TEST(Durable, ARollbackFailsWhereTheBackupLacksACopy) {
  Played played;
  played.RunZelka();
  played.disk.PowerCut();
  auto trusted = played.Resumed();
  ASSERT_TRUE(trusted && trusted->phase == Phase::kZelka);
  played.disk.files.erase("runzelka.bak/odd/trun.bat");
  try {
    played.Restore(*trusted);
    FAIL() << "restored without a copy of trun.bat";
  } catch (const FileError& error) {
    EXPECT_STREQ(error.what(), "the copy of trun.bat is missing from runzelka.bak/odd");
  }
}

// The backup of a run holds the files as they stand when it begins: one unchanged since this
// session kept it is not copied again, one changed since is.
TEST(Durable, TheBackupKeepsEveryChangedFileAnew) {
  Played played;
  played.RunZelka();  // step 2, a checkpoint into odd
  played.tournament.phase = Phase::kFought;
  played.RunZelka();  // step 3, into even
  played.tournament.phase = Phase::kFought;
  played.disk.log.clear();
  played.RunZelka();  // step 4, into even again: tround.dat, batstat.dat and the report changed
  auto kept = [&played](const std::string& name) {
    return std::count(played.disk.log.begin(), played.disk.log.end(), "backup " + name);
  };
  EXPECT_EQ(kept("tconf.dat"), 0);
  EXPECT_EQ(kept("warlist.dat"), 0);
  EXPECT_EQ(kept("tstats.dat"), 1);
  EXPECT_EQ(played.disk.files["runzelka.bak/even/tstats.dat"],
            "report\r\na round\r\na round\r\n");
  EXPECT_EQ(played.disk.files["runzelka.bak/even/tround.dat"], " 1 \r\n");
}

// Between checkpoints nothing is flushed: a power cut goes back to the last checkpoint, and a
// record of a run after it is trusted only where its backup or files are all as it says.
TEST(Durable, BetweenCheckpointsAPowerCutGoesBackToTheLastOne) {
  struct Case {
    const char* name;
    std::function<void(Played&)> then;
    Phase trusted;
    int step;
  };
  // The record of zelka run 4, begun after run 3, with the rest as `cut` leaves it.
  auto fourthBegunAnd = [](std::function<void(Played&)> cut) {
    return [cut](Played& played) {
      played.tournament.phase = Phase::kFought;
      played.durable.BeginZelkaRun(played.tournament, 4);
      cut(played);
    };
  };
  const Case cases[] = {
      {"a killed driver after run 3", [](Played&) {}, Phase::kBattle, 3},
      {"a power cut after run 3", [](Played& played) { played.disk.PowerCut(); }, Phase::kZelka,
       2},
      {"a killed driver in run 4", fourthBegunAnd([](Played&) {}), Phase::kZelka, 4},
      {"a power cut in run 4", fourthBegunAnd([](Played& played) { played.disk.PowerCut(); }),
       Phase::kZelka, 2},
      // The record of run 4 and its backup's names reached the disk, the report's copy did not
      // hold all its bytes.
      {"a power cut that kept run 4's record, not its backup",
       fourthBegunAnd([](Played& played) {
         auto before = played.disk.files;
         played.disk.PowerCut();
         for (const auto& [path, bytes] : before)
           if (path == kRecordFile || path.starts_with("runzelka.bak/even/"))
             played.disk.files[path] = bytes;
         played.disk.files["runzelka.bak/even/tstats.dat"] = "report\r\n";
       }),
       Phase::kZelka, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Played played;
    played.RunZelka();  // a checkpoint
    played.tournament.phase = Phase::kFought;
    played.disk.log.clear();
    played.RunZelka();  // not one
    EXPECT_EQ(std::count_if(played.disk.log.begin(), played.disk.log.end(),
                            [](const std::string& line) { return line.starts_with("flush"); }),
              0);
    test.then(played);
    auto trusted = played.Resumed();
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->phase, test.trusted);
    EXPECT_EQ(trusted->step, test.step);
    if (trusted->phase != Phase::kZelka) continue;
    played.Restore(*trusted);
    EXPECT_EQ(played.disk.files["tstats.dat"],
              test.step == 2 ? "report\r\n" : "report\r\na round\r\na round\r\n");
  }
}

// A battle record leaves out results.dat, which the battle replaces; where zelka asked for no
// battle, the next run reads the result before, so that one must be as the record found it.
TEST(Durable, ABattleRecordHoldsTheResultWhereNoBattleReplacesIt) {
  for (bool battle : {true, false}) {
    SCOPED_TRACE(battle ? "a battle" : "no battle");
    Played played;
    played.RunZelka();
    if (!battle) played.disk.files["trun.bat"] = "@echo off\r\necho off\r\n";
    played.durable.Save(played.tournament);
    played.disk.files["results.dat"] = "";
    auto trusted = played.Resumed();
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->phase, battle ? Phase::kBattle : Phase::kZelka);
  }
}

// A checkpoint at most every delay: with a zelka run a second and a delay of five, the first run
// and the sixth; with the delay off, or runs longer than it, every one.
TEST(Durable, ACheckpointComesAtMostEveryDelay) {
  struct Case {
    double delay;
    double secondsPerReading;
    int checkpoints;  // of ten zelka runs
  };
  for (const Case& test : {Case{5, 1, 2}, Case{0, 1, 10}, Case{5, 6, 10}}) {
    SCOPED_TRACE(std::to_string(test.delay) + " s, " + std::to_string(test.secondsPerReading));
    MemoryDisk disk;
    TickingClock clock{test.secondsPerReading};
    Durable durable{disk, clock};
    Tournament tournament = Sample();
    tournament.settings.flushDelay = test.delay;
    for (const auto& [name, bytes] : kStartFiles) disk.Put(name, bytes);
    durable.Save(tournament, true);
    int checkpoints = 0;
    for (int step = 1; step <= 10; ++step) {
      disk.log.clear();
      durable.BeginZelkaRun(tournament, step);
      checkpoints += std::count(disk.log.begin(), disk.log.end(), "flush everything");
      tournament.phase = Phase::kFought;
    }
    EXPECT_EQ(checkpoints, test.checkpoints);
  }
}

// A record that another user could have written is replaced whole, never written into.
TEST(Durable, AnotherUsersRecordIsReplacedNotWrittenInto) {
  Played played;
  played.disk.foreign.insert(kRecordFile);
  TickingClock clock{1};
  Durable fresh(played.disk, clock);
  FoundRecord found = fresh.ReadRecord();
  EXPECT_FALSE(found.file.distrust.empty());
  played.disk.log.clear();
  fresh.Save(played.tournament);
  // Written whole, it is the only record: what it relies on goes to the disk first.
  EXPECT_EQ(played.disk.log,
            (std::vector<std::string>{"flush everything", "replace runzelka.dat"}));
  EXPECT_FALSE(played.disk.foreign.contains(kRecordFile));
}

}  // namespace
}  // namespace runzelka
