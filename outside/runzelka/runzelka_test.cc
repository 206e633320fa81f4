// runzelka driving the real zelka and vantrel in scratch directories, with stand-in programs
// written by the tests where a step has to fail, hang or be cut off.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

TEST(RunZelka, PlaysTournamentsOfEverySizeToTheSameEndTwice) {
  struct Case {
    int armies;
    int battles;
  };
  // The last case runs five battles per pairing instead of three, so the step count is checked
  // with another battle count too.
  for (Case test : {Case{2, 3}, Case{3, 3}, Case{5, 3}, Case{8, 3}, Case{3, 5}}) {
    SCOPED_TRACE(std::to_string(test.armies) + " armies, " + std::to_string(test.battles));
    // Each case is played twice in fresh directories so the two reports can be compared
    // afterwards.
    std::string reports[2];
    for (std::string& report : reports) {
      ScratchDir dir;
      std::vector<std::string> armies = LayOut(dir, test.armies, test.battles);
      ProgramResult result = Drive(dir, {});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      // " 1 \r\n" in final.dat is the end mark; the stopped-tournament tests check that it is
      // absent.
      EXPECT_EQ(dir.Read("final.dat"), " 1 \r\n");
      report = dir.Read("tstats.dat");
      ExpectCompleteReport(report, armies, test.battles);
      // One start step, then each of the armies - 1 rounds: the first has only its battles, each
      // later one has its battles plus one more step. 2 armies and 3 battles give 4 steps, 3 give
      // 8, 4 give 12 and 49 give 192, as the other tests expect.
      int steps = 1 + test.battles + (test.armies - 2) * (test.battles + 1);
      std::string lastBattle = "Step " + std::to_string(steps - 1) + " of " +
                               std::to_string(steps) + ": round " +
                               std::to_string(test.armies - 1) + " of " +
                               std::to_string(test.armies - 1) + ", battle " +
                               std::to_string(test.battles) + " of ";
      EXPECT_NE(result.out.find(lastBattle), std::string::npos) << result.out;
      // The report's last line carries the winner's name from column 26, and the driver must print
      // that same name.
      EXPECT_NE(result.out.find("\nWinner: " + SplitLines(report).back().substr(26) + "\n"),
                std::string::npos)
          << result.out;
    }
    // Fresh directories and the seeded programs must give byte-identical reports.
    EXPECT_EQ(reports[0], reports[1]);
  }
}

// A tournament holds 49 armies, the first by name; the driver says which ones are left out.
TEST(RunZelka, SaysWhichArmiesATournamentCannotHold) {
  struct Case {
    int armies;
    const char* said;  // nothing for none
  };
  const Case cases[] = {
      {49, nullptr},
      {60, "A tournament holds at most 49 armies: of the 60 here, zelka takes the first 49 by name "
           "(in byte order) and leaves out 11: N52.WAR, N53.WAR, N54.WAR, N55.WAR, N56.WAR and 6 "
           "more.\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.armies) + " armies");
    ScratchDir dir;
    std::vector<std::string> armies = LayOut(dir, test.armies);
    // A name zelka leaves out on its own does not count.
    dir.Write("too long a name.war", dir.Read(armies[0]));
    // The expected entrants are the first 49 by byte order, which is what the line-by-line check
    // below pairs them against.
    std::sort(armies.begin(), armies.end());
    armies.resize(std::min<std::size_t>(armies.size(), 49));
    // 192 steps: more time than most, for the sanitizers' slow starts; flushes are not what
    // this checks.
    ProgramResult result = Drive(dir, {"--flush", "off"}, {}, 600);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);
    // The first 24 rounds pair the armies in name order; the 49th meets the first winner.
    std::vector<std::string> report = SplitLines(dir.Read("tstats.dat"));
    // Pads a name to the 12-character column the report gives each army.
    auto slot = [](const std::string& name) { return name + std::string(12 - name.size(), ' '); };
    // Report lines before index 4 hold no round. Round r pairs armies 2r and 2r+1, so rounds 0 to
    // 23 use the first 48 names. Round 24 has only army 48 (the 49th) in the first column; its
    // opponent is the first winner, so the second column is not checked.
    for (std::size_t round = 0; round < 25 && 4 + round < report.size(); ++round) {
      EXPECT_EQ(report[4 + round].substr(20, 12), slot(armies[2 * round]));
      if (round < 24) {
        EXPECT_EQ(report[4 + round].substr(50, 12), slot(armies[2 * round + 1]));
      }
    }
    // The "at most 49" notice must come before this line. If either text is missing, find gives
    // npos and the EXPECT_LT below fails.
    std::size_t start = result.out.find("A new tournament starts");
    if (test.said == nullptr) {
      EXPECT_EQ(result.out.find("at most 49"), std::string::npos) << result.out;
    } else {
      EXPECT_LT(result.out.find(test.said), start) << result.out;
      // ORCS.WAR is one of the armies left out here, so it must not appear anywhere in the report.
      EXPECT_EQ(dir.Read("tstats.dat").find("ORCS.WAR"), std::string::npos);
    }
  }
}

// One army is a tournament that ends in its start run; none is refused (see below).
TEST(RunZelka, EndsAtOnceWithoutAPair) {
  ScratchDir dir, tools;
  LayOut(dir, 1);
  // A battle program that would fail proves the point only if it is never called.
  ProgramResult result = Drive(dir, {"--battle", WriteScript(tools, "battle", "exit 1")});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(dir.Read("final.dat"), " 1 \r\n");
  EXPECT_FALSE(fs::exists(tools.path() / "battle.calls"));
  EXPECT_NE(result.out.find("Winner: " + SampleArmies()[0] + "\n"), std::string::npos)
      << result.out;
}

TEST(RunZelka, SetsUpMissingFilesAndClearsAnOldEndMark) {
  ScratchDir dir;
  std::vector<std::string> armies = LayOut(dir, 2);
  fs::remove(dir.path() / "tconf.dat");
  fs::remove(dir.path() / "batstat.dat");
  // Old end mark and old report: the driver must clear the first and overwrite the second, not
  // treat the tournament as already ended.
  dir.Write("final.dat", " 1 \r\n");
  dir.Write("tstats.dat", "an earlier report\r\n");

  ProgramResult result = Drive(dir, {});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The recreated tconf.dat holds the defaults, three battles per pairing, which
  // ExpectCompleteReport below relies on.
  EXPECT_EQ(dir.Read("tconf.dat"), " 1 \r\n 3 \r\n");
  EXPECT_NE(result.out.find("tconf.dat was missing"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("batstat.dat was missing"), std::string::npos) << result.out;
  ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);
}

TEST(RunZelka, StopsAtAFailedBattleWithoutCountingIt) {
  struct Case {
    const char* name;
    const char* battle;
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {"failing", "echo \"$2\" > results.dat; exit 1", {}, "exit status 1"},
      {"without a result", "exit 0", {}, "left no results.dat"},
      {"hung", "sleep 30", {"--battle-timeout", "1"}, "ran longer than 1 seconds"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir, tools;
    LayOut(dir, 2);
    // A result left from before must not stand in for the missing one.
    dir.Write("results.dat", "ABENTEUER.WAR\r\n");
    std::vector<std::string> args = {"--battle", WriteScript(tools, "battle", test.battle)};
    args.insert(args.end(), test.options.begin(), test.options.end());

    auto started = std::chrono::steady_clock::now();
    ProgramResult result = Drive(dir, args);
    // Ten seconds bounds the hung case: its battle sleeps 30 seconds, so the driver must kill it
    // after the one-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("runzelka --resume"), std::string::npos) << result.err;
    // The tally stays at zero even in the "failing" case, which did write a result before exiting
    // 1.
    EXPECT_EQ(dir.Read("batstat.dat"), " 0 \r\n 0 \r\n");
    EXPECT_EQ(dir.Read("tround.dat"), " 2 \r\n");
    // Four lines is the report before any round line was written, so the failed battle left no
    // trace in it.
    EXPECT_EQ(SplitLines(dir.Read("tstats.dat")).size(), 4u);
    EXPECT_FALSE(dir.Exists("final.dat"));
  }
}

// Every way a tournament can stop half way, each followed by --resume, must end with the report
// of a tournament that never stopped.
TEST(RunZelka, ResumesEveryKindOfStopToTheUninterruptedEnd) {
  ScratchDir plain;
  std::vector<std::string> armies = LayOut(plain, 3);
  // The uninterrupted run gives the report that every resumed run below must reproduce byte for
  // byte.
  ASSERT_EQ(Drive(plain, {}).status, 0);
  const std::string expected = plain.Read("tstats.dat");
  ExpectCompleteReport(expected, armies, 3);

  const std::string real = "exec \"$REAL_ZELKA\" \"$@\"";
  const std::string fight = "exec \"$REAL_VANTREL\" \"$@\"";
  struct Case {
    const char* name;
    std::string zelka;
    std::string battle;
    int status;
  };
  const Case cases[] = {
      {"failed battle", real, "[ $n = 3 ] && { echo \"$1\" > results.dat; exit 1; }\n" + fight, 1},
      {"battle killed with the driver",
       real, "[ $n = 3 ] && { echo \"$2\" > results.dat; kill -9 $PPID; exit 0; }\n" + fight, 137},
      {"driver killed after a battle",
       real, "[ $n = 3 ] && { \"$REAL_VANTREL\" \"$@\"; kill -9 $PPID; exit 0; }\n" + fight, 137},
      {"Ctrl-C during a battle", real, "[ $n = 3 ] && kill -INT $PPID\n" + fight, 130},
      {"start run cut off in its writes",
       "[ $n = 1 ] && { \"$REAL_ZELKA\"; printf x > warlist.dat; kill -9 $PPID; exit 0; }\n" + real,
       fight, 137},
      // zelka replaces a file by renaming a new one over it, and leaves one whose bytes stay
      // the same alone: the backup may share it.
      {"step cut off in its writes",
       "[ $n = 5 ] && { \"$REAL_ZELKA\" \"$@\"; printf half > new; mv new warlist.dat; "
       ": > new; mv new batstat.dat; rm -f tround.dat; kill -9 $PPID; exit 0; }\n" + real,
       fight, 137},
      {"driver killed before a step", "[ $n = 6 ] && { kill -9 $PPID; exit 0; }\n" + real, fight,
       137},
      // zelka never writes into an existing file: it renames a new one over it.
      {"failed step",
       "[ $n = 7 ] && { printf half > new; mv new tround.dat; exit 1; }\n" + real, fight, 1},
      {"step broken off",
       "[ $n = 4 ] && { \"$REAL_ZELKA\" \"$@\"; printf x > trun.bat; exit 130; }\n" + real, fight,
       130},
      {"Ctrl-C during a step", "[ $n = 6 ] && kill -INT $PPID\n" + real, fight, 130},
      {"SIGTERM during a step", "[ $n = 6 ] && kill -TERM $PPID\n" + real, fight, 143},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir, tools;
    LayOut(dir, 3);
    // With --retries 0 a failed battle or step stops the driver at once, so the resume must repair
    // the damage each case leaves.
    ProgramResult stopped = Drive(dir, {"--zelka", WriteScript(tools, "zelka", test.zelka),
                                        "--battle", WriteScript(tools, "battle", test.battle),
                                        "--retries", "0"});
    EXPECT_EQ(stopped.status, test.status) << stopped.out << stopped.err;
    EXPECT_FALSE(dir.Exists("final.dat"));
    // After an interrupt or SIGTERM the driver must name --resume and undo a step that did not
    // finish. In the "step broken off" case this means removing the x written into trun.bat.
    if (test.status == 130 || test.status == 143) {
      EXPECT_NE(stopped.err.find("runzelka --resume"), std::string::npos) << stopped.err;
      // Ctrl-C never leaves a step half done.
      EXPECT_NE(dir.Read("trun.bat"), "x");
    }

    // The resume uses the real programs again, whatever the stopped run used.
    ProgramResult resumed = Drive(dir, {"--resume"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(dir.Read("tstats.dat"), expected);
    EXPECT_EQ(dir.Read("final.dat"), " 1 \r\n");
  }
}

// The backup links the files where it can; a file that the system forbids linking is copied
// instead: here tconf.dat, which belongs to another user and which the driver may only read.
TEST(RunZelka, BacksUpAFileItMayNotLink) {
  // Handing the directory to user 65534 needs root; without it the test is skipped rather than
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  constexpr int kNobody = 65534;
  ScratchDir dir;
  std::vector<std::string> armies = LayOut(dir, 3);
  // The directory is opened to everyone so the driver, running as that user, can create files and
  // backups in it while tconf.dat stays root's.
  fs::permissions(dir.path(), fs::perms::all);
  // zelka replaces the tally, so that one has to be writable.
  ASSERT_EQ(chmod((dir.path() / "batstat.dat").c_str(), 0666), 0);
  ProgramOptions options;
  options.environment = {kSeed};
  options.userId = kNobody;
  // The run goes directly through RunProgram so that it can run as another user, with kSeed in its
  // environment and --fast.
  ProgramResult result = RunProgram(ProgramPath("runzelka"), {"--fast"}, dir.path(), options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);
  // Both backup slots must hold tconf.dat with the same bytes as the original, which shows the
  // copy made in place of a link is complete.
  for (const char* backup : {"runzelka.bak/odd/tconf.dat", "runzelka.bak/even/tconf.dat"})
    EXPECT_EQ(dir.Read(backup), dir.Read("tconf.dat")) << backup;
}

TEST(RunZelka, RunsNothingButABattleFromTrunBat) {
  ScratchDir tools;
  // The recorder writes each argument it got on its own line into battle.args, then fails so the
  // tournament stops after that one battle.
  std::string recorder =
      WriteScript(tools, "battle", "printf '%s\\n' \"$@\" > \"$0.args\"\nexit 1");
  // zelka's start run, whose trun.bat is then the case's.
  std::string zelka =
      WriteScript(tools, "zelka", "\"$REAL_ZELKA\" \"$@\" && cp \"$0.trun\" trun.bat");

  struct Case {
    std::string trun;
    const char* arguments;  // as the battle program got them, or null when it must not run
  };
  // Only an "@echo off" line followed by a single "vantrel" line with a blank after the name is
  // accepted. A shell command, a missing header, an extra line or "vantrel;" is refused. The last
  // case is accepted: its words go to the battle program as they stand, split on blanks, so ">"
  // and "f" arrive as plain arguments.
  const Case cases[] = {
      {CrLfLines({"@echo off", "rm -rf x"}), nullptr},
      {CrLfLines({"@echo off", "echo hi > f"}), nullptr},
      {CrLfLines({"@echo off", "vantrel;touch f"}), nullptr},
      {CrLfLines({"echo hi > f", "vantrel A.WAR B.WAR 0 2 1"}), nullptr},
      {CrLfLines({"@echo off", "vantrel A.WAR B.WAR 0 2 1", "touch f"}), nullptr},
      {CrLfLines({"@echo off", "vantrel ;id>p; a$(id).war  0-1 1 > f"}),
       ";id>p;\na$(id).war\n0-1\n1\n>\nf\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.trun);
    ScratchDir dir;
    LayOut(dir, 2);
    // x/keep would vanish if "rm -rf x" ever ran.
    fs::create_directory(dir.path() / "x");
    dir.Write("x/keep", "");
    tools.Write("zelka.trun", test.trun);
    // A battle.args left over from the previous case would make the check below pass for the wrong
    // reason.
    fs::remove(tools.path() / "battle.args");

    ProgramResult result = Drive(dir, {"--zelka", zelka, "--battle", recorder});
    // Status 1 either way: a refused trun.bat stops the driver, and the accepted one reaches the
    // failing recorder.
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(dir.Exists("x/keep"));
    EXPECT_FALSE(dir.Exists("f"));
    EXPECT_FALSE(dir.Exists("p"));
    if (test.arguments == nullptr) {
      EXPECT_FALSE(fs::exists(tools.path() / "battle.args"));
      EXPECT_NE(result.err.find("nothing was run"), std::string::npos) << result.err;
    } else {
      // The double blank in the accepted line gives no empty argument.
      EXPECT_EQ(tools.Read("battle.args"), test.arguments);
    }
  }
}

TEST(RunZelka, ArmyNamesNeverReachAShell) {
  ScratchDir dir;
  std::vector<std::string> armies = LayOut(dir, 2);
  // Copies of a real army under names with shell metacharacters; any of them run through a shell
  // would create p or q.
  for (const char* name : {";id>p;.war", "a$(id).war", "`touch q`.war"})
    fs::copy_file(dir.path() / armies[0], dir.path() / name);
  // Names present before the run; only the ones added by the run are checked against the allowed
  // set.
  std::set<std::string> before = FileNames(dir);

  ProgramResult result = Drive(dir, {});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::set<std::string> made;
  for (const auto& name : FileNames(dir))
    if (!before.contains(name)) made.insert(name);
  // Anything outside this list or the backup directory, such as a file named p or q, means a name
  // was run by a shell.
  std::set<std::string> expected = {"tround.dat", "warlist.dat", "tstats.dat", "trun.bat",
                                    "final.dat",  "results.dat", "runzelka.dat", "runzelka.bak",
                                    "bracket.html"};
  for (const auto& name : made)
    EXPECT_TRUE(expected.contains(name) || name.starts_with("runzelka.bak/")) << name;
}

TEST(RunZelka, KeepsToItsOwnRecord) {
  ScratchDir dir, tools;
  std::vector<std::string> armies = LayOut(dir, 3);

  // With nothing in the directory to go on, --resume must fail without starting a record.
  ProgramResult nothing = Drive(dir, {"--resume"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("no tournament to resume"), std::string::npos) << nothing.err;
  EXPECT_FALSE(dir.Exists("runzelka.dat"));

  // The second battle fails, which leaves an unfinished tournament for --restart.
  ASSERT_EQ(Drive(dir, {"--retries", "0", "--battle",
                        WriteScript(tools, "battle", "[ $n = 2 ] && exit 1\n"
                                                     "exec \"$REAL_VANTREL\" \"$@\"")})
                .status,
            1);
  const std::string unfinishedReport = dir.Read("tstats.dat");
  // --restart throws the unfinished tournament away but keeps its report under a tstats- name.
  ProgramResult afresh = Drive(dir, {"--restart"});
  ASSERT_EQ(afresh.status, 0) << afresh.out << afresh.err;
  EXPECT_NE(afresh.out.find("The report of the unfinished tournament that stood here is kept as "
                            "tstats-"),
            std::string::npos)
      << afresh.out;
  ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);

  // A --resume of an ended tournament must leave every file as it was and still name the winner.
  auto files = dir.Files();
  ProgramResult ended = Drive(dir, {"--resume"});
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(dir.Files(), files);
  EXPECT_NE(ended.out.find("Winner: "), std::string::npos) << ended.out;
}

TEST(RunZelka, RefusesADirectoryWithoutAnArmyThatCanPlay) {
  // An empty directory, and one whose files all have names that cannot play.
  for (std::vector<std::string> names : {std::vector<std::string>{},
                                         {"notes.txt", "x y.war", "longer-name.war", "a,b.WAR"}}) {
    ScratchDir dir;
    for (const auto& name : names) dir.Write(name, "");
    std::set<std::string> before = FileNames(dir);
    ProgramResult result = Drive(dir, {});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("no army file in " + dir.path().string() + " that can play"),
              std::string::npos)
        << result.err;
    // A refused directory gains no files at all, not even the driver's record.
    EXPECT_EQ(FileNames(dir), before);
  }
}

// A second command never loses a tournament: one that stands unfinished, in the driver's record
// or only in zelka's files, is refused with nothing changed; --resume and --restart go on.
TEST(RunZelka, NeverStartsOverAnUnfinishedTournament) {
  ScratchDir tools;
  // A failing battle leaves each directory with a tournament stopped after its start run.
  std::string failing = WriteScript(tools, "battle", "exit 1");
  for (bool withRecord : {true, false}) {
    SCOPED_TRACE(withRecord ? "the driver's record" : "zelka's files only");
    for (const char* next : {"--resume", "--restart"}) {
      ScratchDir dir;
      std::vector<std::string> armies = LayOut(dir, 3);
      ASSERT_EQ(Drive(dir, {"--battle", failing}).status, 1);
      // Without runzelka.dat and runzelka.bak, only zelka's own files show that the tournament is
      // unfinished.
      if (!withRecord) {
        fs::remove(dir.path() / "runzelka.dat");
        fs::remove_all(dir.path() / "runzelka.bak");
      }
      auto files = dir.Files();
      std::set<std::string> names = FileNames(dir);

      // A plain command with no --resume or --restart must refuse and name both ways on.
      ProgramResult refused = Drive(dir, {});
      EXPECT_EQ(refused.status, 1) << refused.out;
      std::string here = dir.path().string();
      EXPECT_NE(refused.err.find("an unfinished tournament stands in " + here +
                                 "; nothing was changed. Go on with it: runzelka --resume " +
                                 here + "; or throw it away and start anew: runzelka --restart " +
                                 here),
                std::string::npos)
          << refused.err;
      // Both bytes and names are compared, so neither a rewrite nor a new file slips through.
      EXPECT_EQ(dir.Files(), files);
      EXPECT_EQ(FileNames(dir), names);

      ProgramResult ended = Drive(dir, {next, "--battle", ProgramPath("vantrel")});
      EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
      ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);
    }
  }
}

TEST(RunZelka, KeepsTheReportOfTheTournamentBefore) {
  ScratchDir dir;
  std::vector<std::string> armies = LayOut(dir, 3);
  ASSERT_EQ(Drive(dir, {}).status, 0);
  const std::string first = dir.Read("tstats.dat");
  // Another tournament in the same place, with one army more.
  fs::copy_file(fs::path(ZELKA_SOURCE_DIR) / "examples/armies" / SampleArmies()[3],
                dir.path() / SampleArmies()[3]);
  armies.push_back(SampleArmies()[3]);
  ProgramResult second = Drive(dir, {});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  ExpectCompleteReport(dir.Read("tstats.dat"), armies, 3);
  std::vector<std::string> kept;
  // Files whose names start with tstats- are the kept earlier reports; exactly one must exist.
  for (const auto& [name, bytes] : dir.Files())
    if (name.starts_with("tstats-")) kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(dir.Read(kept[0]), first);
  EXPECT_NE(second.out.find("is kept as " + kept[0] + ".\n"), std::string::npos) << second.out;
  // Only the length of the kept name is compared with the sample name, not its characters.
  EXPECT_EQ(kept[0].size(), std::string("tstats-20261216-120000.dat").size()) << kept[0];
}

void ZelkaByHand(const ScratchDir& dir, const std::vector<std::string>& args) {
  // ZELKA_NO_PAUSE=1 is set in zelka's environment for every run of zelka made here by hand.
  ProgramOptions options;
  options.environment = {"ZELKA_NO_PAUSE=1"};
  // ASSERT_EQ in this void helper ends only the helper on failure; the calling test goes on.
  ASSERT_EQ(RunProgram(ProgramPath("zelka"), args, dir.path(), options).status, 0);
}

// The battle that trun.bat names, fought as a person would: false when it names none.
bool BattleByHand(const ScratchDir& dir) {
  // The second line of trun.bat names the battle; at() throws if the file has fewer than two
  // lines.
  std::vector<std::string> lines = SplitLines(dir.Read("trun.bat"));
  // "echo off" on the second line means no battle is due, so nothing is run.
  if (lines.at(1) == "echo off") return false;
  std::vector<std::string> words;
  std::istringstream line(lines[1]);
  // The line is split on whitespace only; no shell reads it.
  for (std::string word; line >> word;) words.push_back(word);
  // The first word is the program name and is dropped, since the real vantrel is run in its place.
  words.erase(words.begin());
  ProgramOptions options;
  options.environment = {kSeed, "VANTREL_FAST=1"};
  EXPECT_EQ(RunProgram(ProgramPath("vantrel"), words, dir.path(), options).status, 0);
  return true;
}

TEST(RunZelka, TakesOverATournamentPlayedByHand) {
  ScratchDir plain;
  LayOut(plain, 4);
  ASSERT_EQ(Drive(plain, {}).status, 0);
  // The files of the uninterrupted 4-army, 12-step tournament, which every taken-over one must end
  // with.
  const auto expected = TournamentFiles(plain);

  struct Case {
    const char* name;
    int steps;         // runs of zelka by hand, the start run included
    bool foughtLast;   // the battle of the last run fought too
    int resumedStep;   // where the driver says it goes on
  };
  const Case cases[] = {
      {"a battle due after the start", 1, false, 1},
      {"a continue due after a battle", 2, true, 2},
      {"a continue due after a round close", 4, false, 4},
      {"a battle due in the second round", 6, false, 6},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    LayOut(dir, 4);
    ZelkaByHand(dir, {});
    // Each run after the start fights the battle trun.bat names, if any, and then runs zelka
    // continue. The return value is ignored because some steps have no battle.
    for (int step = 2; step <= test.steps; ++step) {
      BattleByHand(dir);
      ZelkaByHand(dir, {"continue"});
    }
    // A battle fought but not yet followed by continue, so the driver must see its result and not
    // fight it again.
    if (test.foughtLast) {
      ASSERT_TRUE(BattleByHand(dir));
    }
    ProgramResult taken = Drive(dir, {"--resume"});
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    EXPECT_NE(taken.out.find("Taking over the tournament in " + dir.path().string() +
                             ", played without runzelka so far.\nGoing on with the tournament in " +
                             dir.path().string() + " at step " + std::to_string(test.resumedStep) +
                             " of 12.\n"),
              std::string::npos)
        << taken.out;
    // The driver's run from the taken-over point must end in the same files as the uninterrupted
    // one.
    EXPECT_EQ(TournamentFiles(dir), expected);
  }
}

TEST(RunZelka, SaysWhenItCannotTellWhereAHandPlayedTournamentStands) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"no trun.bat", [](const ScratchDir& dir) { fs::remove(dir.path() / "trun.bat"); },
       "trun.bat is missing"},
      {"a countdown beyond the round",
       [](const ScratchDir& dir) { dir.Write("tround.dat", " 7 \r\n"); },
       "tround.dat holds no battle of the round"},
      {"a result as old as trun.bat",
       [](const ScratchDir& dir) {
         // A results.dat with any write time would do; the time set below is what makes the state
         // unreadable.
         dir.Write("results.dat", "BANDITS.WAR\r\n");
         auto newest = fs::last_write_time(dir.path() / "trun.bat");
         for (const char* name : {"tround.dat", "batstat.dat", "warlist.dat"})
           newest = std::max(newest, fs::last_write_time(dir.path() / name));
         // The result's write time is set to the newest of zelka's files, so the times cannot show
         // whether the battle came after trun.bat.
         fs::last_write_time(dir.path() / "results.dat", newest);
       },
       "cannot tell whether the battle of trun.bat was fought"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    LayOut(dir, 3);
    ZelkaByHand(dir, {});
    test.spoil(dir);
    // A refusal must leave every file as it was and must not write runzelka.dat, checked after the
    // run.
    auto files = dir.Files();
    ProgramResult result = Drive(dir, {"--resume"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("cannot tell where the tournament in " + dir.path().string() +
                              " stands: "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(test.why), std::string::npos) << result.err;
    EXPECT_EQ(dir.Files(), files);
    EXPECT_FALSE(dir.Exists("runzelka.dat"));
  }
}

// A command given while the driver plays, here by the first battle, finds the tournament taken.
TEST(RunZelka, RefusesASecondDriverWhileOnePlays) {
  ScratchDir plain;
  LayOut(plain, 3);
  ASSERT_EQ(Drive(plain, {}).status, 0);
  ScratchDir dir, tools;
  LayOut(dir, 3);
  std::string battle = WriteScript(
      tools, "battle",
      "[ $n = 1 ] && for how in --resume --restart \"\"; do\n"
      "  \"$REAL_RUNZELKA\" $how \"$PWD\" >> \"$0.second\" 2>&1; echo \"status $?\" >> \"$0.second\"\n"
      "done\nexec \"$REAL_VANTREL\" \"$@\"");
  ProgramResult result =
      Drive(dir, {"--battle", battle}, {"REAL_RUNZELKA=" + ProgramPath("runzelka")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::string refusal = "runzelka: another runzelka is playing the tournament in " +
                        dir.path().string() + " right now; nothing was changed\nstatus 1\n";
  // All three attempts must be refused with the same message and status 1.
  EXPECT_EQ(tools.Read("battle.second"), refusal + refusal + refusal);
  // The refused attempts must not change the outcome, so the files match those of the plain run.
  EXPECT_EQ(TournamentFiles(dir), TournamentFiles(plain));
}

// --bracket only reads: the page the driver keeps and the text agree, and a report that is not
// a bracket gets a message and status 1.
TEST(RunZelka, ShowsTheBracketAndChangesNothing) {
  ScratchDir dir;
  LayOut(dir, 3);
  ASSERT_EQ(Drive(dir, {}).status, 0);
  std::string page = dir.Read("bracket.html");
  // When the tournament has ended, the page must have no refresh tag.
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos) << "the end page stays";
  std::string winner = SplitLines(dir.Read("tstats.dat")).back().substr(26);
  EXPECT_NE(page.find("Champion: " + winner), std::string::npos);
  auto files = dir.Files();

  // Started in the temp directory with the tournament named as an argument, so --bracket does not
  // rely on the working directory.
  ProgramResult shown = RunProgram(ProgramPath("runzelka"), {"--bracket", dir.path().string()},
                                   fs::temp_directory_path());
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(winner), std::string::npos) << shown.out;
  // Output to a pipe carries no ANSI escape sequences.
  EXPECT_EQ(shown.out.find("\x1b["), std::string::npos) << "plain when piped";
  EXPECT_EQ(dir.Files(), files);

  // A line appended after the last round makes the report no longer a bracket.
  dir.Write("tstats.dat", dir.Read("tstats.dat") + "not a round line\r\n");
  files = dir.Files();
  ProgramResult refused = RunProgram(ProgramPath("runzelka"), {"--bracket"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  // The refusal prints nothing on stdout, only the message naming the bad tstats.dat line.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("tstats.dat line"), std::string::npos) << refused.err;
  EXPECT_EQ(dir.Files(), files);
}

TEST(RunZelka, StopsATournamentThatRunsPastItsLength) {
  ScratchDir dir, tools;
  LayOut(dir, 2);
  // Removing final.dat after each run keeps zelka from ever marking the end.
  std::string forgetful = WriteScript(tools, "zelka", "\"$REAL_ZELKA\" \"$@\"\nrm -f final.dat");
  ProgramResult result = Drive(dir, {"--zelka", forgetful});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("not ended the tournament in the 4 steps"), std::string::npos)
      << result.err;
  // zelka.calls reads 4, so the driver ran exactly the 4 steps of a 2-army, 3-battle tournament
  // and no extra step.
  EXPECT_EQ(tools.Read("zelka.calls"), "4\n");
}

// A wrong command line gets status 2, the reason and where to read more, and starts nothing.
TEST(RunZelka, RefusesAWrongCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Shared beginnings of the messages; each case appends the value it gave, which is empty for
  // --jobs "".
  const std::string jobs = "--jobs needs a whole number from 0 to 1000, not ";
  const std::string retries = "--retries needs a whole number from 0 to 100, not ";
  const std::string timeout = "--battle-timeout needs a number of seconds above 0, not ";
  const std::string resumeOrStart = "--resume-or-start goes with neither --resume nor --restart";
  // The stderr text must match exactly: "runzelka: ", the reason, then the line pointing to
  // --help.
  const Case cases[] = {
      {{"--nonsense"}, "unknown option --nonsense"},
      {{"a", "b"}, "only one directory can be named"},
      {{"--battle"}, "--battle needs a value"},
      {{"--battle", ""}, "a program name cannot be empty"},
      {{"--battle-timeout", "0"}, timeout + "0"},
      {{"--battle-timeout", "soon"}, timeout + "soon"},
      {{"--jobs", "-1"}, jobs + "-1"},
      {{"--jobs", "two"}, jobs + "two"},
      {{"--jobs", "1001"}, jobs + "1001"},
      {{"--jobs", ""}, jobs},
      {{"--retries", "-1"}, retries + "-1"},
      {{"--retries", "x"}, retries + "x"},
      {{"--retries", "101"}, retries + "101"},
      {{"--flush", "sometimes"}, "--flush takes full or off, not sometimes"},
      {{"--launcher", "srun\t-n1"},
       "--launcher takes words split by blanks, without tabs or line breaks"},
      {{"--resume", "--restart"}, "--resume and --restart cannot go together"},
      {{"--resume-or-start", "--resume"}, resumeOrStart},
      {{"--resume-or-start", "--restart"}, resumeOrStart},
      {{"--json"}, "--json goes only with --bracket"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    ScratchDir dir;
    // Run directly in an empty directory with no armies, so any file found afterwards was made by
    // the refused run.
    ProgramResult result = RunProgram(ProgramPath("runzelka"), test.args, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "runzelka: " + test.reason + "\nrunzelka --help tells more.\n");
    EXPECT_EQ(result.out, "");
    // The directory stays empty, so a refused command line starts nothing.
    EXPECT_TRUE(FileNames(dir).empty());
  }
}

}  // namespace
}  // namespace zelka::testing
