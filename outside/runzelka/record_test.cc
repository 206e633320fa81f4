// The driver's record as bytes: two checksummed slots, and the bare form of earlier drivers.

#include "outside/runzelka/record.h"

#include <string>

#include <gtest/gtest.h>

namespace runzelka {
namespace {

Tournament Sample(int step) {
  Tournament tournament;
  tournament.phase = Phase::kZelka;
  tournament.step = step;
  tournament.backedUp = {"tconf.dat", "batstat.dat"};
  tournament.settings.zelka = "/a/long/path/to/zelka";
  tournament.settings.battle = "/a/long/path/to/vantrel";
  tournament.settings.launcher = {"/usr/bin/srun", "--quiet", "-n1"};
  tournament.settings.retries = 5;
  tournament.settings.guesses = false;
  return tournament;
}

TEST(Record, ASlotThatFailsItsChecksumGivesWayToTheOtherOne) {
  Tournament first = Sample(3), second = Sample(4);
  std::string bytes = SlotText(1, RecordText(first));
  bytes.resize(kSlotBytes, '\0');
  bytes += SlotText(2, RecordText(second));
  ASSERT_EQ(ParseRecords(bytes).size(), 2u);
  EXPECT_EQ(RecordText(*ParseRecord(bytes)), RecordText(second));
  std::string flipped = bytes;
  flipped[flipped.size() - 8] ^= 1;
  ASSERT_TRUE(ParseRecord(flipped));
  EXPECT_EQ(RecordText(*ParseRecord(flipped)), RecordText(first));

  // A record from before the slots reads as it did; nonsense reads as nothing.
  ASSERT_TRUE(ParseRecord(RecordText(second)));
  EXPECT_EQ(RecordText(*ParseRecord(RecordText(second))), RecordText(second));
  EXPECT_FALSE(ParseRecord("phase nonsense\r\n"));
  EXPECT_FALSE(ParseRecord(std::string(100, '\0')));
}

// Records of earlier drivers lack the later settings: those keep their defaults.
TEST(Record, ASettingMissingFromAnOlderRecordKeepsItsDefault) {
  std::string text = RecordText(Sample(3));
  for (const char* key : {"jobs", "launcher", "flush", "retries", "guesses"}) {
    std::size_t line = text.find(std::string("\r\n") + key + " ");
    ASSERT_NE(line, std::string::npos) << key;
    text.erase(line + 2, text.find("\r\n", line + 2) - line);
  }
  auto read = ParseRecord(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->settings.jobs, 1);
  EXPECT_TRUE(read->settings.launcher.empty());
  EXPECT_TRUE(read->settings.flush);
  EXPECT_EQ(read->settings.retries, 2);
  EXPECT_TRUE(read->settings.guesses);
  // The earliest records already had these.
  for (const char* key : {"zelka", "battle", "battle-timeout", "fast"}) {
    std::string lacking = RecordText(Sample(3));
    std::size_t line = lacking.find(std::string("\r\n") + key + " ");
    lacking.erase(line + 2, lacking.find("\r\n", line + 2) - line);
    EXPECT_FALSE(ParseRecord(lacking)) << key;
  }
}

}  // namespace
}  // namespace runzelka
