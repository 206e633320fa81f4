// The driver's record: two slots, so that a save cut short leaves the record before it.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "outside/runzelka/files.h"
#include "outside/runzelka/record.h"
#include "tests/program_run.h"

namespace runzelka {
namespace {

Tournament Sample(Phase phase, int step) {
  Tournament tournament;
  tournament.phase = phase;
  tournament.step = step;
  tournament.backedUp = {"tconf.dat", "batstat.dat"};
  tournament.zelka = "/a/long/path/to/zelka";
  tournament.battle = "/a/long/path/to/vantrel";
  tournament.launcher = {"/usr/bin/srun", "--quiet", "-n1"};
  tournament.retries = 5;
  tournament.guesses = false;
  return tournament;
}

TEST(Record, ASaveCutShortLeavesTheRecordBeforeIt) {
  zelka::testing::ScratchDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  StartRecordAfresh();
  Tournament first = Sample(Phase::kZelka, 3), second = Sample(Phase::kZelka, 4);
  Save(first, true);
  const std::string before = *ReadWholeFile(kRecordFile);
  Save(second, true);
  const std::string after = *ReadWholeFile(kRecordFile);
  ASSERT_EQ(chdir(here), 0);

  ASSERT_TRUE(ParseRecord(after));
  EXPECT_EQ(ParseRecord(after)->step, 4);
  ASSERT_EQ(ParseRecords(after).size(), 2u);
  // The second save went into the other slot; every way of cutting it short leaves the first.
  std::size_t slot = after.rfind("runzelka record ");
  ASSERT_GT(slot, 0u);
  std::size_t end = after.size();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string zeros = after, cut = after, half = after, flipped = after;
  for (std::size_t i = slot; i < end; ++i) zeros[i] = '\0';
  cut.resize(slot + 40);
  for (std::size_t i = slot + (end - slot) / 2; i < end; ++i) half[i] = '\0';
  flipped[end - 8] ^= 1;
  const Case cases[] = {{"zeros", zeros}, {"cut", cut}, {"half new", half}, {"a byte changed", flipped}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto read = ParseRecord(test.bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(RecordText(*read), RecordText(first));
  }
  // A record from before the slots reads as it did; nonsense reads as nothing.
  ASSERT_TRUE(ParseRecord(RecordText(second)));
  EXPECT_EQ(RecordText(*ParseRecord(RecordText(second))), RecordText(second));
  EXPECT_FALSE(ParseRecord("phase nonsense\r\n"));
  EXPECT_FALSE(ParseRecord(std::string(100, '\0')));
}

}  // namespace
}  // namespace runzelka
