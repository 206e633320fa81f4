/*
 * Runs the built vantrel program end to end in a fresh scratch directory and checks its exit
 * status, standard output, standard error and the results.dat it leaves. Faulty command lines and
 * army files must fail with a message naming the fault and leave no results.dat behind. Seeded
 * runs check that VANTREL_SEED, the tournament files tround.dat and batstat.dat, and
 * VANTREL_BATTLE together decide each battle, and timed runs check that VANTREL_FAST removes the
 * pauses. Graphics mode needs a terminal, so RunOnTerminal forks the program onto a
 * pseudo-terminal, collects what it draws, can send it SIGTERM, and folds death by a signal into
 * the status as 128 plus the signal number.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

// Each unit line gives a kind, then count, attack, defence and speed, in the order the
// malformed-army test checks them; so Base has 300 soldiers at 5/5/5 and 100 archers at 4/2/6.
const std::string kBase = "name: Base\nunit: soldiers 300 5 5 5\nunit: archers 100 4 2 6\n";
// The base army with 30% more of every unit.
const std::string kStrong = "name: Strong\nunit: soldiers 390 5 5 5\nunit: archers 130 4 2 6\n";
// Hardly able to hurt each other, so two of them fight all eight rounds.
const std::string kWall = "name: Wall\nunit: shields 200 1 20 1\n";

ProgramResult Vantrel(const ScratchDir& dir, const std::vector<std::string>& args,
                      std::vector<std::string> environment = {}) {
  ProgramOptions options;
  options.environment = std::move(environment);
  return RunProgram(ProgramPath("vantrel"), args, dir.path(), options);
}

// The text before the first CRLF, which is the winner's file name; with no CRLF, find gives npos
// and substr keeps the whole string.
std::string FirstLine(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

// Empty text, or text not ending in CRLF, fails at once; after that, every '\n' must follow a
// '\r'. For "A\nB\r\n" the first '\n' sits after 'A', so the result is false.
bool AllLinesEndInCrLf(const std::string& bytes) {
  if (bytes.empty() || !bytes.ends_with("\r\n")) return false;
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return false;
  return true;
}

// Uses steady_clock, so changes to the wall clock during the run cannot skew the measured seconds.
double SecondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Command-line faults must exit non-zero and print nothing on standard output. The four-word cases
// show that only a third word beginning "0-" counts as glued: "0-1 2" is then refused for its last
// word, while plain "0 1" is refused for its word count.
TEST(VantrelTest, RefusesBadCommandLinesWithoutResults) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of what standard error must say
  };
  const std::vector<Case> cases = {
      {{}, "found 0"},
      {{"A.WAR", "B.WAR", "0"}, "found 3"},
      {{"A.WAR", "B.WAR", "0", "1"}, "found 4"},
      {{"A.WAR", "B.WAR", "0", "1", "1", "1"}, "found 6"},
      {{"A.WAR", "B.WAR", "1", "1", "1"}, "third word"},
      {{"A.WAR", "B.WAR", "00", "1", "1"}, "third word"},
      {{"A.WAR", "B.WAR", "0", "1", "0"}, "last word"},
      {{"A.WAR", "B.WAR", "0", "1", "11"}, "last word"},
      {{"A.WAR", "B.WAR", "0-1", "2"}, "last word"},
      {{"A.WAR", "B.WAR", "0", "x", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0", "", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0", "1.2.3", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0", "1E", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0", ".", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0-", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0-x", "1"}, "mode"},
      {{"A.WAR", "B.WAR", "0-1-", "1"}, "mode"},
      {{"MISSING.WAR", "B.WAR", "0", "1", "1"}, "MISSING.WAR: cannot open"},
      {{"A.WAR", "MISSING.WAR", "0", "1", "1"}, "MISSING.WAR: cannot open"},
      {{"", "B.WAR", "0", "1", "1"}, "cannot open"},
      {{"A.WAR", "FOLDER.WAR", "0", "1", "1"}, "FOLDER.WAR: not a regular file"},
  };
  // Each case gets a new directory, so the missing results.dat can only come from this run's
  // refusal; FOLDER.WAR is a directory so that the loader reaches its not-a-regular-file check.
  for (const Case& test : cases) {
    ScratchDir dir;
    dir.Write("A.WAR", kBase);
    dir.Write("B.WAR", kStrong);
    fs::create_directory(dir.path() / "FOLDER.WAR");
    ProgramResult result = Vantrel(dir, test.args);
    std::string shown = ::testing::PrintToString(test.args);
    EXPECT_NE(result.status, 0) << shown;
    EXPECT_NE(result.err.find(test.message), std::string::npos) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_FALSE(dir.Exists("results.dat")) << shown;
  }
}

TEST(VantrelTest, RefusesMalformedArmiesNamingFileAndLine) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::string name = "name: Broken\n";
  const std::string unit = "unit: foot 10 5 5 5\n";
  std::string thirteenUnits = name;
  for (int i = 0; i < 13; ++i) thirteenUnits += unit;
  const std::vector<Case> cases = {
      {"", "BAD.WAR: no \"name:\" line"},
      {"# only a comment\n" + unit, "BAD.WAR: no \"name:\" line"},
      {name, "BAD.WAR: no \"unit:\" line"},
      {name + "march: 1\n", "BAD.WAR line 2: expected"},
      {name + name + unit, "BAD.WAR line 2: a second \"name:\""},
      {"name:\n" + unit, "BAD.WAR line 1: the name"},
      {"name: " + std::string(33, 'x') + "\n" + unit, "BAD.WAR line 1: the name"},
      {"name: Bell\x07s\n" + unit, "BAD.WAR line 1: the name"},
      {name + "unit: foot 10 5 5\n", "BAD.WAR line 2: a unit needs five fields"},
      {name + "unit: foot 10 5 5 5 5\n", "BAD.WAR line 2: a unit needs five fields"},
      {name + "unit: foot! 10 5 5 5\n", "BAD.WAR line 2: the kind"},
      {name + "unit: thirteenchars 10 5 5 5\n", "BAD.WAR line 2: the kind"},
      {name + "unit: foot 0 5 5 5\n", "BAD.WAR line 2: count must be a whole number from 1 to 999"},
      {name + "unit: foot 1000 5 5 5\n", "BAD.WAR line 2: count"},
      {name + "unit: foot 99999999999 5 5 5\n", "BAD.WAR line 2: count"},
      {name + "unit: foot -5 5 5 5\n", "BAD.WAR line 2: count"},
      {name + "unit: foot 10 21 5 5\n",
       "BAD.WAR line 2: attack must be a whole number from 1 to 20"},
      {name + "unit: foot 10 5 0 5\n", "BAD.WAR line 2: defence"},
      {name + "unit: foot 10 5 5 11\n", "BAD.WAR line 2: speed"},
      {name + "unit: foot 10 5.5 5 5\n", "BAD.WAR line 2: attack"},
      {"\n# comment\r\n" + name + "\r\nunit: foot x 5 5 5\r\n", "BAD.WAR line 5: count"},
      {thirteenUnits, "BAD.WAR line 14: more than 12 units"},
      {std::string(70000, '#'), "BAD.WAR: larger than"},
  };
  for (const Case& test : cases) {
    ScratchDir dir;
    dir.Write("GOOD.WAR", kBase);
    dir.Write("BAD.WAR", test.bytes);
    // The broken file is tried as the south army and as the north army. Mode 2 shows nothing, so
    // only the error matters, and the status must be exactly 1, unlike the 2 given for a bad
    // command line.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"BAD.WAR", "GOOD.WAR", "0", "2", "1"}, {"GOOD.WAR", "BAD.WAR", "0", "2", "1"}}) {
      ProgramResult result = Vantrel(dir, args);
      EXPECT_EQ(result.status, 1) << test.message;
      EXPECT_NE(result.err.find(test.message), std::string::npos) << test.message << "\n"
                                                                  << result.err;
      EXPECT_FALSE(dir.Exists("results.dat")) << test.message;
    }
  }
}

TEST(VantrelTest, WritesWinnerAsGivenInCrLfResults) {
  struct Case {
    std::string south;
    std::string north;
    std::vector<std::string> middle;  // the words between the names
  };
  // The winner is written exactly as it was given on the command line, with any "./" or folder
  // part. The cases also cover a glued negative mode and the same file fighting itself.
  const std::vector<Case> cases = {
      {"LEGION.WAR", "ORCS.WAR", {"0", "1", "1"}},
      {"legion.war", "Orcs.War", {"0", "2", "1"}},
      {"./a.war", "sub/b.war", {"0-1", "1"}},
      {"SAME.WAR", "SAME.WAR", {"0", "2.5", "1"}},
  };
  for (const Case& test : cases) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "sub");
    dir.Write(test.south, kBase);
    dir.Write(test.north, kStrong);
    std::vector<std::string> args = {test.south, test.north};
    args.insert(args.end(), test.middle.begin(), test.middle.end());
    // VANTREL_FAST keeps the written account of the mode-1 case from pausing.
    ProgramResult result = Vantrel(dir, args, {"VANTREL_FAST=1"});
    ASSERT_EQ(result.status, 0) << test.south << "\n" << result.err;
    std::string results = dir.Read("results.dat");
    std::string winner = FirstLine(results);
    EXPECT_TRUE(winner == test.south || winner == test.north) << results;
    EXPECT_TRUE(AllLinesEndInCrLf(results)) << results;
    // Nothing left behind from writing it.
    for (const auto& [name, bytes] : dir.Files())
      EXPECT_TRUE(name == "results.dat" || !name.starts_with("results.dat")) << name;
  }
}

// The old file is longer than any new results can be, and no new line can hold an 'x', so a single
// 'x' left over would show that results.dat was not wholly replaced.
TEST(VantrelTest, ReplacesOldResults) {
  ScratchDir dir;
  dir.Write("A.WAR", kBase);
  dir.Write("B.WAR", kBase);
  dir.Write("results.dat", "OLD.WAR\r\n" + std::string(500, 'x') + "\r\n");
  ASSERT_EQ(Vantrel(dir, {"A.WAR", "B.WAR", "0", "2", "1"}).status, 0);
  std::string winner = FirstLine(dir.Read("results.dat"));
  EXPECT_TRUE(winner == "A.WAR" || winner == "B.WAR");
  EXPECT_EQ(dir.Read("results.dat").find('x'), std::string::npos);
}

// The winner of one battle in a fresh directory holding the given tournament files.
std::string Winner(const std::string& south, const std::string& north,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& environment, std::string* account = nullptr) {
  ScratchDir dir;
  dir.Write("S.WAR", south);
  dir.Write("N.WAR", north);
  for (const auto& [name, bytes] : files) dir.Write(name, bytes);
  // Mode 1 writes an account, and VANTREL_FAST keeps that account from pausing between rounds.
  std::vector<std::string> settings = environment;
  settings.push_back("VANTREL_FAST=1");
  ProgramResult result = Vantrel(dir, {"S.WAR", "N.WAR", "0", "1", "1"}, settings);
  EXPECT_EQ(result.status, 0) << result.err;
  // The account and results.dat are joined, so comparing two runs checks both the story and the
  // outcome, not just the winner.
  if (account != nullptr) *account = result.out + dir.Read("results.dat");
  return FirstLine(dir.Read("results.dat"));
}

TEST(VantrelTest, SameSeedAndPositionFightTheSameBattle) {
  const std::vector<std::pair<std::string, std::string>> position = {
      {"tround.dat", " 1 \r\n"}, {"batstat.dat", " 1 \r\n 0 \r\n"}};
  // Each seed is fought twice with identical armies and tournament files, and the whole account
  // must match. Without a seed, vantrel would mix in the clock and its process id instead.
  for (const std::string seed : {"1", "tournament", "987654321"}) {
    std::string first, again;
    Winner(kBase, kBase, position, {"VANTREL_SEED=" + seed}, &first);
    Winner(kBase, kBase, position, {"VANTREL_SEED=" + seed}, &again);
    EXPECT_EQ(first, again) << seed;
  }
}

TEST(VantrelTest, SeededBattlesStillDifferWithPositionSeedAndBattleNumber) {
  // Evenly matched armies: each varied input must bring both winners over a dozen battles.
  struct Case {
    std::string varied;
    std::function<std::string(int)> winnerFor;
  };
  // Each case changes a single input from battle to battle and holds the rest fixed, with seed 7
  // wherever the seed is not the input being changed.
  const std::vector<Case> cases = {
      {"seed",
       [](int i) { return Winner(kBase, kBase, {}, {"VANTREL_SEED=" + std::to_string(i)}); }},
      {"tround.dat",
       [](int i) {
         return Winner(kBase, kBase, {{"tround.dat", " " + std::to_string(i) + " \r\n"}},
                       {"VANTREL_SEED=7"});
       }},
      {"batstat.dat",
       [](int i) {
         return Winner(
             kBase, kBase,
             {{"tround.dat", " 0 \r\n"}, {"batstat.dat", " " + std::to_string(i) + " \r\n 0 \r\n"}},
             {"VANTREL_SEED=7"});
       }},
      {"VANTREL_BATTLE",
       [](int i) {
         return Winner(kBase, kBase, {}, {"VANTREL_SEED=7", "VANTREL_BATTLE=" + std::to_string(i)});
       }},
  };
  for (const Case& test : cases) {
    std::set<std::string> winners;
    // Twelve battles between identical armies should give each side at least one win whenever the
    // varied input really reaches the random numbers.
    for (int i = 0; i < 12; ++i) winners.insert(test.winnerFor(i));
    EXPECT_EQ(winners, (std::set<std::string>{"S.WAR", "N.WAR"})) << test.varied;
  }
}

TEST(VantrelTest, StrongerArmyWinsClearlyMoreOftenButNotAlways) {
  int strongWins = 0;
  const int battles = 100;
  for (int i = 0; i < battles; ++i) {
    std::vector<std::string> seed = {"VANTREL_SEED=" + std::to_string(i)};
    // Half the battles with the stronger army in the south, half in the north.
    if (i % 2 == 0)
      strongWins += Winner(kStrong, kBase, {}, seed) == "S.WAR";
    else
      strongWins += Winner(kBase, kStrong, {}, seed) == "N.WAR";
  }
  // With 30% more of every unit the stronger army must win at least 65 of the 100 battles, but
  // chance must still let the weaker army win at least once.
  EXPECT_GE(strongWins, battles * 65 / 100);
  EXPECT_LT(strongWins, battles);
}

TEST(VantrelTest, ModeDecidesWhatIsShown) {
  struct Case {
    std::vector<std::string> modeWords;
    bool account;
  };
  // The mode is compared as a number, so "2.0" is silent like "2", while 2.5, 10, 1E+07 and the
  // glued negatives all write an account. Mode 0 draws only when standard output is a terminal,
  // and here it is captured, so it too writes an account.
  const std::vector<Case> cases = {
      {{"0", "2", "1"}, false},
      {{"0", "2.0", "1"}, false},
      {{"0", "1", "1"}, true},
      {{"0", "2.5", "1"}, true},
      {{"0", "10", "1"}, true},
      {{"0", "1E+07", "1"}, true},
      {{"0-1", "1"}, true},
      {{"0-2", "1"}, true},
      // Graphics mode writing to no terminal gives the written account instead.
      {{"0", "0", "1"}, true},
  };
  for (const Case& test : cases) {
    ScratchDir dir;
    dir.Write("A.WAR", kBase);
    // The Wall army keeps the battle going for several rounds, so the account has rounds to show.
    dir.Write("B.WAR", kWall);
    std::vector<std::string> args = {"A.WAR", "B.WAR"};
    args.insert(args.end(), test.modeWords.begin(), test.modeWords.end());
    ProgramResult result = Vantrel(dir, args, {"VANTREL_FAST=1"});
    std::string shown = ::testing::PrintToString(test.modeWords);
    EXPECT_EQ(result.status, 0) << shown;
    EXPECT_EQ(result.err, "") << shown;
    EXPECT_TRUE(dir.Exists("results.dat")) << shown;
    if (!test.account) {
      EXPECT_EQ(result.out, "") << shown;
      continue;
    }
    EXPECT_NE(result.out.find("Battle of Base (A.WAR) against Wall (B.WAR)."), std::string::npos)
        << shown << result.out;
    EXPECT_NE(result.out.find("Round 1: "), std::string::npos) << shown;
    EXPECT_NE(result.out.find("Winner: " + FirstLine(dir.Read("results.dat")) + " ("),
              std::string::npos)
        << shown << result.out;
    // No escape byte may appear, meaning the written account carries no terminal colour or cursor
    // codes.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << shown;
  }
}

TEST(VantrelTest, FastSwitchTakesTheAccountsPausesAway) {
  ScratchDir dir;
  dir.Write("A.WAR", kWall);
  dir.Write("B.WAR", kWall);
  const std::vector<std::string> args = {"A.WAR", "B.WAR", "0", "1", "1"};
  ProgramResult paced, fast;
  // Two Wall armies fight all eight rounds, so the paced run pauses eight times. Seed 3 in both
  // runs makes their accounts comparable, and the fast switch may change only the timing, never
  // the words.
  double pacedSeconds = SecondsOf([&] { paced = Vantrel(dir, args, {"VANTREL_SEED=3"}); });
  double fastSeconds = SecondsOf([&] {
    fast = Vantrel(dir, args, {"VANTREL_SEED=3", "VANTREL_FAST=1"});
  });
  EXPECT_EQ(paced.out, fast.out);
  EXPECT_NE(fast.out.find("Round 8: "), std::string::npos) << fast.out;
  EXPECT_GE(pacedSeconds, 1.0);
  EXPECT_LT(pacedSeconds, 5.0);
  EXPECT_LT(fastSeconds, 0.5);
}

// The status stays -1 when forkpty fails. Otherwise it holds the exit code, or 128 plus the signal
// number if a signal ended the program.
struct TerminalRun {
  int status = -1;
  std::string out;
  double seconds = 0;
};

// Runs vantrel with a pseudo-terminal as its standard output; after `terminateAfter` seconds,
// if given, it gets SIGTERM.
TerminalRun RunOnTerminal(const ScratchDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment,
                          std::optional<double> terminateAfter = std::nullopt) {
  TerminalRun run;
  std::string program = ProgramPath("vantrel");
  auto start = std::chrono::steady_clock::now();
  int terminal = -1;
  // Raw, so the bytes arrive exactly as written, without line-end translation.
  termios raw{};
  cfmakeraw(&raw);
  // In the child, forkpty makes the pseudo-terminal its standard streams; in the parent,
  // `terminal` is set to the other end, which is read below.
  pid_t child = forkpty(&terminal, nullptr, &raw, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given rather than a copy, so each setting is duplicated to
    // outlive the loop's strings.
    for (const auto& setting : environment) putenv(strdup(setting.c_str()));
    std::vector<char*> argv = {program.data()};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; 126 above marks a failed chdir, so the two can be told apart.
    _exit(127);
  }
  bool terminated = false;
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The 20-second bound and the 10-millisecond poll keep a stuck program from hanging the test,
  // and let the SIGTERM deadline be checked often.
  while (elapsed() < 20) {
    if (terminateAfter && !terminated && elapsed() >= *terminateAfter) {
      kill(child, SIGTERM);
      terminated = true;
    }
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 10) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // the program has gone and closed the terminal
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so it is killed first; that way the blocking
  // waitpid that follows always returns.
  if (waitpid(child, &status, WNOHANG) == 0) kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(terminal);
  run.seconds = elapsed();
  // A program ended by SIGTERM, signal 15 on Linux, is reported as 143, the same number a shell
  // would show.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(VantrelTest, GraphicsModeAnimatesInColourAndGivesTheTerminalBack) {
  ScratchDir dir;
  dir.Write("A.WAR", kWall);
  dir.Write("B.WAR", kWall);
  const std::vector<std::string> args = {"A.WAR", "B.WAR", "0", "0", "1"};
  for (bool fast : {false, true}) {
    TerminalRun run = RunOnTerminal(
        dir, args, fast ? std::vector<std::string>{"VANTREL_FAST=1"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, 0) << fast;
    // The escape sequences hide the cursor and set a 24-bit background colour. The run must end by
    // resetting attributes, showing the cursor and ending the line, which gives the terminal back.
    EXPECT_NE(run.out.find("\x1b[?25l"), std::string::npos) << fast;
    EXPECT_NE(run.out.find("\x1b[48;2;"), std::string::npos) << fast;
    EXPECT_NE(run.out.find("Round 8 of at most 8"), std::string::npos) << fast;
    EXPECT_TRUE(run.out.ends_with("\x1b[0m\x1b[?25h\r\n")) << fast;
    EXPECT_NE(run.out.find("Winner: " + FirstLine(dir.Read("results.dat"))), std::string::npos);
    // The paced animation must take between 1.5 and 4 seconds, and the fast one less than half a
    // second.
    EXPECT_LT(run.seconds, fast ? 0.5 : 4.0) << fast;
    if (!fast) {
      EXPECT_GE(run.seconds, 1.5);
    }
  }
}

TEST(VantrelTest, TerminatedBattleGivesTheTerminalBackAndKeepsOldResults) {
  ScratchDir dir;
  dir.Write("A.WAR", kWall);
  dir.Write("B.WAR", kWall);
  dir.Write("results.dat", "OLD.WAR\r\n");
  // The paced animation lasts at least 1.5 seconds, so SIGTERM at 0.5 seconds arrives mid-battle,
  // before results.dat is written.
  TerminalRun run = RunOnTerminal(dir, {"A.WAR", "B.WAR", "0", "0", "1"}, {}, 0.5);
  EXPECT_EQ(run.status, 128 + SIGTERM);
  EXPECT_NE(run.out.find("\x1b[48;2;"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("\x1b[0m\x1b[?25h\r\n"));
  EXPECT_EQ(run.out.find("Winner:"), std::string::npos);
  // Comparing the whole directory shows both that the old results survive unchanged and that no
  // temporary results file is left behind.
  EXPECT_EQ(dir.Files(), (std::map<std::string, std::string>{
                             {"A.WAR", kWall}, {"B.WAR", kWall}, {"results.dat", "OLD.WAR\r\n"}}));
}

TEST(VantrelTest, EverySampleArmyFights) {
  std::vector<fs::path> samples;
  for (const auto& entry : fs::directory_iterator(fs::path(ZELKA_SOURCE_DIR) / "examples/armies"))
    if (entry.path().extension() == ".WAR" || entry.path().extension() == ".war")
      samples.push_back(entry.path());
  // At least eight armies must be found, so the sample set cannot quietly shrink to nothing.
  ASSERT_GE(samples.size(), 8u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::string south = samples[i].filename().string();
    // Each sample fights the next one, and the last wraps round to fight the first, so every file
    // fights as south once and as north once.
    std::string north = samples[(i + 1) % samples.size()].filename().string();
    // The tournament program handles only short names without blanks or commas.
    EXPECT_LE(south.size(), 12u) << south;
    EXPECT_EQ(south.find_first_of(" ,"), std::string::npos) << south;
    ScratchDir dir;
    fs::copy_file(samples[i], dir.path() / south);
    if (north != south) fs::copy_file(samples[(i + 1) % samples.size()], dir.path() / north);
    ProgramResult result = Vantrel(dir, {south, north, "0", "2", "1"});
    EXPECT_EQ(result.status, 0) << south << ": " << result.err;
    std::string winner = FirstLine(dir.Read("results.dat"));
    EXPECT_TRUE(winner == south || winner == north) << winner;
  }
}

}  // namespace
}  // namespace zelka::testing
