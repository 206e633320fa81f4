// The driver's record: written over the one before, it must read back as the new one.

#include <string>

#include <gtest/gtest.h>

#include "outside/runzelka/files.h"
#include "outside/runzelka/record.h"
#include "tests/program_run.h"

namespace runzelka {
namespace {

TEST(Record, AShorterRecordWrittenOverALongerOneReadsBackAsItself) {
  zelka::testing::ScratchDir dir;
  const std::string path = (dir.path() / "runzelka.dat").string();
  Tournament longer;
  longer.phase = Phase::kZelka;
  longer.step = 1234;
  longer.backedUp = kTournamentFiles;
  longer.zelka = "/a/long/path/to/zelka";
  longer.battle = "/a/long/path/to/vantrel";
  longer.launcher = {"/usr/bin/srun", "--quiet", "-n1"};
  Tournament shorter;
  shorter.phase = Phase::kBattle;
  shorter.step = 7;
  shorter.zelka = "/z";
  shorter.battle = "/v";
  shorter.jobs = 4;
  shorter.retries = 5;
  shorter.guesses = false;

  OverwriteFile(path, RecordText(longer));
  OverwriteFile(path, RecordText(shorter));
  auto bytes = ReadWholeFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, RecordText(shorter));
  // Left from a longer record when a driver is killed between the write and the cut.
  auto read = ParseRecord(RecordText(shorter) + RecordText(longer).substr(20));
  ASSERT_TRUE(read);
  EXPECT_EQ(RecordText(*read), RecordText(shorter));
  // A record from before the end mark reads as it did.
  std::string old = RecordText(shorter);
  old.erase(old.rfind("end\r\n"));
  ASSERT_TRUE(ParseRecord(old));
  EXPECT_EQ(RecordText(*ParseRecord(old)), RecordText(shorter));
  EXPECT_FALSE(ParseRecord("phase nonsense\r\n"));
}

}  // namespace
}  // namespace runzelka
