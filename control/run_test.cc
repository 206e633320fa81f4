/*
 * Checks the command-line helpers directly and the whole program as a process. The helper tests
 * push sample tails through PrepareCommandTail then SplitCommandLine, as Dispatch does. The
 * program tests run the built zelka binary in a fresh ScratchDir holding CR LF start-up files,
 * then compare exit status, standard output, standard error and the directory's files against what
 * each mode should leave.
 */
#include "control/run.h"

#include <gtest/gtest.h>

#include "tests/program_run.h"

namespace zelka {
namespace {

using testing::CrLfLines;
using testing::ProgramPath;
using testing::RunProgram;
using testing::ScratchDir;

// A tail as typed, before preparation, and the capitalised words expected from it, in order.
struct SplitCase {
  std::string tail;
  std::vector<std::string> words;
};

TEST(CommandLine, PreparesAndSplitsTheTail) {
  // Covers tails of blanks and TABs giving no words, words past the fourth dropped, quotes and
  // commas kept as plain characters, bytes outside a to z left as they are, and CR or NUL ending
  // the tail; the NUL case needs its length of 5 or the literal would stop early.
  const SplitCase cases[] = {
      {"", {}},
      {" \t  \t", {}},
      {"continue", {"CONTINUE"}},
      {"Continue now please", {"CONTINUE", "NOW", "PLEASE"}},
      {"\tcontinue", {"CONTINUE"}},
      {"a  b \tc", {"A", "B", "C"}},
      {"a b c d e", {"A", "B", "C", "D"}},
      {"a b c d e f", {"A", "B", "C", "D"}},
      {"\"two words\" x,y /?", {"\"TWO", "WORDS\"", "X,Y", "/?"}},
      {"\xe4x\xc4", {"\xe4X\xc4"}},
      {std::string("ab\rcd"), {"AB"}},
      {std::string("ab\0cd", 5), {"AB"}},
  };
  for (const auto& c : cases) {
    // Starting at -1 shows the counter is reset; five entries match kWordEntries, and the unfilled
    // ones must stay empty.
    float wordCount = -1;
    std::vector<std::string> words(5);
    SplitCommandLine(PrepareCommandTail(c.tail), wordCount, words, 4);
    // ASSERT, so a wrong count ends the test before the entries are indexed.
    ASSERT_EQ(wordCount, static_cast<float>(c.words.size())) << c.tail;
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(words[i], c.words[i]) << c.tail;
    for (std::size_t i = c.words.size(); i < words.size(); ++i) EXPECT_EQ(words[i], "");
  }
}

TEST(CommandLine, JoinsArgumentsWithBlanksAndCutsAt126) {
  EXPECT_EQ(CommandTail({"a", "b c"}), "a b c");
  EXPECT_EQ(CommandTail({}), "");
  // Cut to the 126 characters a command tail may hold.
  EXPECT_EQ(CommandTail({std::string(200, 'x')}).size(), 126u);
  // A leading TAB survives the preparation but still only separates.
  EXPECT_EQ(PrepareCommandTail("  \tgo "), "\tGO ");
}

const std::vector<std::string> kUsage = {
    "  This file must be used with RunZELKA.EXE to run properly.",
    "  It is not recommended for stand alone use.",
    "",
    "  Zelka.exe usage:",
    "",
    "  Zelka.exe (option)",
    "",
    "     ? / Help  = This screen",
    "     continue  = Continues tournament.",
    "     configure = Confougration mode. (sets battles per round & video mode.)",
    "",
    "",
};

// Standard output is compared with LF line ends, unlike the CR LF data files.
std::string LfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Each word that is not exactly continue or configure, in any letter case, shows usage; valid
// start-up files let LoadSharedValues pass, so the status is 0, standard error is empty and no
// file changes.
TEST(Zelka, AnyOtherWordShowsTheUsageLinesAndWritesNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"?"}, {"HELP"}, {"/?"}, {"continued"}, {"cont"}, {"continue,"}, {"start"}}) {
    ScratchDir dir;
    dir.Write("tconf.dat", CrLfLines({" 1 ", " 3 "}));
    dir.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
    auto before = dir.Files();
    auto result = RunProgram(ProgramPath("zelka"), args, dir.path());
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out, LfLines(kUsage)) << args[0];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.Files(), before);
  }
}

// Four broken start-up states crossed with four commands: each fails in LoadSharedValues before
// its mode, so the status is 1, the screen shows "Error: " with an empty battle command, standard
// error names a .dat file and nothing on disk changes.
TEST(Zelka, MissingOrShortStartupFilesEndEveryRunInTheTrap) {
  struct Setup {
    const char* what;
    std::map<std::string, std::string> files;
  };
  const Setup setups[] = {
      {"no tconf.dat", {{"batstat.dat", CrLfLines({" 0 ", " 0 "})}}},
      {"one-number tconf.dat",
       {{"tconf.dat", CrLfLines({" 1 "})}, {"batstat.dat", CrLfLines({" 0 ", " 0 "})}}},
      {"no batstat.dat", {{"tconf.dat", CrLfLines({" 1 ", " 3 "})}}},
      {"one-number batstat.dat",
       {{"tconf.dat", CrLfLines({" 1 ", " 3 "})}, {"batstat.dat", CrLfLines({" 0 "})}}},
  };
  for (const auto& setup : setups) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"continue"}, {"configure"}, {"help"}}) {
      ScratchDir dir;
      for (const auto& [name, bytes] : setup.files) dir.Write(name, bytes);
      dir.Write("A.WAR", "");
      dir.Write("B.WAR", "");
      auto before = dir.Files();
      // Typed input is supplied so no run waits on the keyboard.
      auto result = RunProgram(ProgramPath("zelka"), args, dir.path(), testing::Typed("3\n3\n"));
      std::string label = std::string(setup.what) + " / " + (args.empty() ? "" : args[0]);
      EXPECT_EQ(result.status, 1) << label;
      EXPECT_EQ(result.out, "Error: \n") << label;
      EXPECT_NE(result.err.find(".dat"), std::string::npos) << label << ": " << result.err;
      EXPECT_EQ(dir.Files(), before) << label;
    }
  }
}

// ReadNumber gives 0 for text that holds no number instead of failing, so the start mode runs on.
TEST(Zelka, WordsInsteadOfNumbersReadAsZero) {
  ScratchDir dir;
  dir.Write("tconf.dat", CrLfLines({"graphics", "many"}));
  dir.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
  dir.Write("A.WAR", "");
  dir.Write("B.WAR", "");
  auto result = RunProgram(ProgramPath("zelka"), {}, dir.path());
  // tround.dat below holds " 0 ", the printed form of zero: a blank sign, the digit and
  // PrintedNumber's trailing blank.
  EXPECT_EQ(result.status, 0);
  // A battles value of 0 still starts round 1, with a countdown of 0.
  EXPECT_EQ(dir.Read("tround.dat"), CrLfLines({" 0 "}));
  EXPECT_EQ(dir.Read("trun.bat"), CrLfLines({"@echo off", "vantrel A.WAR B.WAR 0 0 1"}));
}

}  // namespace
}  // namespace zelka
