// A battle program that leaves 100 MB of junk after the winner's name in results.dat: the driver
// never holds such a result whole, and the tournament ends as it does without the junk.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kMostKiB = 100 * 1024;
constexpr std::uintmax_t kJunkBytes = 100'000'000;

std::string Trimmed(const std::string& field) {
  return field.substr(0, field.find_last_not_of(' ') + 1);
}

// The two armies of the last round, from a whole report.
std::string FinalPair(const std::string& report) {
  std::vector<std::string> lines = SplitLines(report);
  const std::string& last = lines.at(lines.size() - 3);
  return Trimmed(last.substr(20, 12)) + " " + Trimmed(last.substr(50, 12));
}

// vantrel, and after the result it leaves in the last round 100 MB more: holes, which cost the
// disk nothing (zelka still reads them, so the earlier rounds go without), around a line that
// shows where a copy lost or doubled a piece.
std::string JunkBattle(const ScratchDir& tools, const std::string& finalPair) {
  return WriteScript(tools, "junk-vantrel",
                     "\"$REAL_VANTREL\" \"$@\" || exit $?\n"
                     "if [ \"$1 $2\" = \"" + finalPair + "\" ]; then\n"
                     "  truncate -s +50000000 results.dat\n"
                     "  printf 'halfway through the junk\\r\\n' >> results.dat\n"
                     "  truncate -s +49999974 results.dat\n"
                     "fi");
}

bool SameBytes(const fs::path& one, const fs::path& other) {
  std::ifstream a(one, std::ios::binary), b(other, std::ios::binary);
  return a && b &&
         std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
}

TEST(BigResults, TheDriverStaysSmallAndTheTournamentEndsAsWithoutTheJunk) {
  const auto expected = Uninterrupted(5);
  ScratchDir tools;
  std::string battle = JunkBattle(tools, FinalPair(expected.at("tstats.dat")));
  // One job: the record's digest after the last run of zelka takes in results.dat. Three: every
  // battle ends in a folder of its own, and its result is read there and copied in.
  ScratchDir dirs[2];
  const int jobs[2] = {1, 3};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs[i]));
    LayOut(dirs[i], 5);
    ProgramOptions options;
    options.measurePeak = true;
    options.timeoutSeconds = 120;
    ProgramResult result =
        DriveWith(dirs[i], {"--jobs", std::to_string(jobs[i]), "--battle", battle}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dirs[i]), expected);
    // The last battle of the tournament wrote junk: the run met what it is tested with.
    EXPECT_GT(fs::file_size(dirs[i].path() / "results.dat"), kJunkBytes);
    EXPECT_GT(result.peakKiB, 0);
    EXPECT_LE(result.peakKiB, kMostKiB);
  }
  // What the driver took in with three jobs is, byte for byte, what the battle program left in
  // the tournament's own folder with one.
  EXPECT_TRUE(SameBytes(dirs[0].path() / "results.dat", dirs[1].path() / "results.dat"));
}

}  // namespace
}  // namespace zelka::testing
