/*
 * Drives the configure mode of the built program with typed input in a scratch directory and
 * checks the screen text and tconf.dat byte for byte; RoundedBattles is also tested directly. Each
 * Dialogue seeds tconf.dat with 0 and 3, so a run that writes nothing shows up as those bytes
 * staying in place.
 */
#include "tournament/configure.h"

#include <gtest/gtest.h>

#include "tests/program_run.h"

namespace zelka {
namespace {

using testing::CrLfLines;
using testing::ProgramPath;
using testing::RunProgram;
using testing::ScratchDir;

const std::string kBattlesPrompt = "   Battles in a Round (ODD Number Required, 3 or higher): ";
const std::string kOdd = "  ODD Number required... Try again.";
const std::string kMinimum = "  The minimum allowed is 3... Try again.";

struct Dialogue {
  ScratchDir dir;
  testing::ProgramResult result;

  explicit Dialogue(const std::string& typed) {
    dir.Write("tconf.dat", CrLfLines({" 0 ", " 3 "}));
    dir.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
    result = RunProgram(ProgramPath("zelka"), {"configure"}, dir.path(), testing::Typed(typed));
  }
};

TEST(Configure, TypedBattlesValues) {
  struct Case {
    std::string typed, message, stored;  // stored: the battles line of tconf.dat
  };
  // stored is the raw value. 3.4 and 4.6 round to odd numbers not below 3 and are kept unrounded,
  // while 2.5 rounds to the even 2, and an empty answer gets the odd-number message.
  const Case cases[] = {
      {"3", "", " 3 "},       {"5", "", " 5 "},         {"9", "", " 9 "},
      {"4", kOdd, " 5 "},     {"2", kOdd, " 5 "},       {"1", kMinimum, " 5 "},
      {"0", kOdd, " 5 "},     {"", kOdd, " 5 "},        {"-1", kMinimum, " 5 "},
      {"2.5", kOdd, " 5 "},   {"2.6", kMinimum, " 5 "}, {"3.4", "", " 3.4 "},
      {"3.5", kOdd, " 5 "},   {"4.6", "", " 4.6 "},     {"5.5", kOdd, " 5 "},
  };
  for (const Case& c : cases) {
    // The 1 answers the video mode. The trailing 5 is read only when the tested value is refused,
    // as the retry.
    Dialogue dialogue("1\n" + c.typed + "\n5\n");
    ASSERT_EQ(dialogue.result.status, 0) << c.typed;
    EXPECT_EQ(dialogue.dir.Read("tconf.dat"), CrLfLines({" 1 ", c.stored})) << c.typed;
    const std::string answered = kBattlesPrompt + c.typed + "\n";
    if (c.message.empty()) {
      EXPECT_NE(dialogue.result.out.find(answered + "   done...\n\n"), std::string::npos) << c.typed;
    } else {
      EXPECT_NE(dialogue.result.out.find(answered + c.message + "\n" + kBattlesPrompt + "5\n"),
                std::string::npos)
          << c.typed << "\n" << dialogue.result.out;
    }
  }
}

TEST(Configure, AnyVideoModeIsStoredAsTyped) {
  for (const char* mode : {"7", "-1", "2.5"}) {
    Dialogue dialogue(std::string(mode) + "\n3\n");
    ASSERT_EQ(dialogue.result.status, 0);
    // A negative number is written with its sign in the place where a positive one has a leading
    // blank.
    EXPECT_EQ(dialogue.dir.Read("tconf.dat"), CrLfLines({std::string(mode[0] == '-' ? "" : " ") + mode + " ", " 3 "}));
  }
}

TEST(Configure, WholeDialogueOnAStream) {
  // The prompt itself refuses x with "Redo from start" and asks again; 4 and then 1 show the two
  // battles messages in order.
  Dialogue dialogue("x\n1\n4\n1\n5\n");
  EXPECT_EQ(dialogue.result.out,
            "   Video Mode:\n"
            "   0 = Shows battle in graphics mode.\n"
            "   1 = Shows battle in text Mode.\n"
            "   2 = Shows battle in Stealth Mode.\n"
            "\n"
            "   Video Mode: (0,1,2): x\n"
            "\n"
            "Redo from start\n"
            "   Video Mode: (0,1,2): 1\n"
            "\n"
            "\n"
            "   Battles in a Round:\n"
            "   This is the number of battles for each round (Minimum of 3).\n"
            "   Each round pairs off two armies for this number of battles.\n"
            "   Please use an odd number. The best army from each round goes into\n"
            "   later rounds.\n"
            "\n" +
                kBattlesPrompt + "4\n" + kOdd + "\n" + kBattlesPrompt + "1\n" + kMinimum + "\n" +
                kBattlesPrompt + "5\n" + "   done...\n\n");
  EXPECT_EQ(dialogue.dir.Read("tconf.dat"), CrLfLines({" 1 ", " 5 "}));
}

TEST(Configure, EndOfInputOrOverflowWritesNothing) {
  for (const char* typed : {"1\n", "", "1\n1E10\n"}) {
    Dialogue dialogue(typed);
    // End of input ends the run with status 130 and the 1E10 overflow with status 1; neither
    // writes tconf.dat.
    EXPECT_EQ(dialogue.result.status, std::string(typed) == "1\n1E10\n" ? 1 : 130) << typed;
    EXPECT_EQ(dialogue.dir.Read("tconf.dat"), CrLfLines({" 0 ", " 3 "})) << typed;
  }
}

TEST(Configure, RoundsHalfToEven) {
  EXPECT_EQ(RoundedBattles(2.5f), 2);
  EXPECT_EQ(RoundedBattles(3.5f), 4);
  EXPECT_EQ(RoundedBattles(-1.0f), -1);
  // 2147483520 is the largest float below 2^31, the top of the accepted range, and 1e10 is beyond
  // it.
  EXPECT_EQ(RoundedBattles(2147483520.0f), 2147483520);
  EXPECT_THROW(RoundedBattles(1e10f), Failure);
}

}  // namespace
}  // namespace zelka
