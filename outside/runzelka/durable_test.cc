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
struct Played {
  MemoryDisk disk;
  Durable durable{disk};
  Tournament tournament = Sample();

  Played() {
    for (const auto& [name, bytes] : kStartFiles) disk.Put(name, bytes);
    tournament.phase = Phase::kBattle;
    tournament.step = 1;
    durable.Save(tournament, true);
  }
  // The next zelka run as the driver begins it: backup, flush, record, then zelka's writes.
  void RunZelka() {
    durable.BackUp(tournament, tournament.step + 1);
    durable.FlushEverything(tournament);
    tournament.phase = Phase::kZelka;
    ++tournament.step;
    durable.Save(tournament, true);
    disk.Replace("tround.dat", " 1 \r\n", 0666, false);
    disk.Replace("batstat.dat", " 1 \r\n 0 \r\n", 0666, false);
    disk.files["tstats.dat"] += "a round\r\n";
    tournament.phase = Phase::kBattle;
    durable.Save(tournament);
  }
  // What a driver started afresh on this disk trusts.
  std::optional<Tournament> Resumed() {
    Durable fresh(disk);
    auto bytes = disk.Read(kRecordFile);
    return bytes ? fresh.TrustedRecord(*bytes) : std::nullopt;
  }
};

// Records saved while the driver read each file whole hold these digests; taken a piece at a
// time, they must come out the same, or those records would no longer be trusted.
TEST(Durable, TheFilesDigestIsTheOneEarlierRecordsHold) {
  MemoryDisk disk;
  for (const auto& [name, bytes] : kStartFiles) disk.Put(name, bytes);
  Durable durable(disk);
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
       powerCutAnd([](MemoryDisk& disk) { disk.files.erase("runzelka.bak/even/tstats.dat"); }),
       Phase::kBattle, 1},
      {"a power cut, and another user's copy in the backup",
       powerCutAnd([](MemoryDisk& disk) { disk.foreign.insert("runzelka.bak/even/tconf.dat"); }),
       Phase::kBattle, 1},
      {"files changed, and a copy in the backup lost",
       [](MemoryDisk& disk) {
         disk.files["tround.dat"] = " 0 \r\n";
         disk.files.erase("runzelka.bak/even/tconf.dat");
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
    Durable rollback(played.disk);
    rollback.Restore(*trusted);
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
  played.disk.files.erase("runzelka.bak/even/trun.bat");
  Durable rollback(played.disk);
  try {
    rollback.Restore(*trusted);
    FAIL() << "restored without a copy of trun.bat";
  } catch (const FileError& error) {
    EXPECT_STREQ(error.what(), "the copy of trun.bat is missing from runzelka.bak/even");
  }
}

// The backup of a run holds the files as they stand when it begins: one unchanged since this
// session kept it is not copied again, one changed since is.
TEST(Durable, TheBackupKeepsEveryChangedFileAnew) {
  Played played;
  played.RunZelka();  // step 2, into even
  played.tournament.phase = Phase::kFought;
  played.RunZelka();  // step 3, into odd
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

// A record that another user could have written is replaced whole, never written into.
TEST(Durable, AnotherUsersRecordIsReplacedNotWrittenInto) {
  Played played;
  played.disk.foreign.insert(kRecordFile);
  Durable fresh(played.disk);
  FoundRecord found = fresh.ReadRecord();
  EXPECT_FALSE(found.file.distrust.empty());
  played.disk.log.clear();
  fresh.Save(played.tournament);
  EXPECT_EQ(played.disk.log, std::vector<std::string>{"replace runzelka.dat"});
  EXPECT_FALSE(played.disk.foreign.contains(kRecordFile));
}

}  // namespace
}  // namespace runzelka
