// runzelka with several battles at once: the same tournament at every width, failures that keep
// their order, nothing lost to Ctrl-C, names that stay inert, and what a person sees.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/driver_testing.h"
#include "tests/program_run.h"
#include "tests/tmux_session.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Jobs(int jobs, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--jobs", std::to_string(jobs)});
  return args;
}

// The uninterrupted tournament, one battle at a time, with the given battle program.
std::map<std::string, std::string> OneAtATime(int armies, const std::string& battle = "") {
  ScratchDir dir;
  LayOut(dir, armies);
  std::vector<std::string> args;
  if (!battle.empty()) args = {"--battle", battle};
  ProgramResult result = Drive(dir, args);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  return TournamentFiles(dir);
}

// The most battles that ran at the same time, from the start and end lines a battle stand-in
// appends to its log.
int MostAtOnce(const std::string& log) {
  std::istringstream lines(log);
  std::string event;
  int now = 0, most = 0;
  while (lines >> event) {
    now += event == "start" ? 1 : -1;
    most = std::max(most, now);
  }
  return most;
}

bool Alive(const std::string& pid) {
  return !pid.empty() && kill(std::stoi(pid), 0) == 0;
}

// A battle stand-in that logs its start and end to "$0.log" around the real vantrel.
std::string LoggingBattle(const ScratchDir& tools, const std::string& pause) {
  return WriteScript(tools, "battle",
                     "echo start >> \"$0.log\"\nsleep " + pause +
                         "\n\"$REAL_VANTREL\" \"$@\"; s=$?\necho end >> \"$0.log\"\nexit $s");
}

TEST(BattlesAtOnce, EndTheSameTournamentAtEveryWidth) {
  const auto expected = OneAtATime(13);
  ASSERT_EQ(expected.at("final.dat"), " 1 \r\n");
  for (int jobs : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    ScratchDir dir, tools;
    LayOut(dir, 13);
    ProgramResult result = Drive(dir, Jobs(jobs, {"--battle", LoggingBattle(tools, "0.2")}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dir), expected);
    // Every battle was foreseen and fought ahead, never more at once than asked for, and the
    // first round's six pairs needed no round barrier to fill the jobs.
    EXPECT_NE(result.out.find("Battles fought ahead and taken in: 36; fought at their turn: 0."),
              std::string::npos)
        << result.out;
    EXPECT_EQ(MostAtOnce(tools.Read("battle.log")), std::min(jobs, 6));
    EXPECT_NE(result.out.find("Fighting round 1, battle 1 of 3: BANDITS.WAR vs DRAGONS.WAR\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("Step 1: took in round 1, battle 1 of 3: BANDITS.WAR vs "
                              "DRAGONS.WAR, fought ahead\n"),
              std::string::npos);
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    EXPECT_TRUE(fs::exists(dir.path() / "runzelka.log/step-0001-zelka.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "runzelka.log/step-0047-battle.log"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "runzelka.log"),
                            fs::directory_iterator()),
              48 + 36);
  }
}

// Results that credit the south, the north, nobody, or both by containment: the plan must
// foresee the tally and the round's winner exactly as zelka keeps them.
TEST(BattlesAtOnce, ForeseeEveryWayAResultIsCredited) {
  ScratchDir tools;
  std::string battle = WriteScript(
      tools, "battle",
      "case $(( $(printf '%s %s' \"$1$2\" \"$(cat tround.dat batstat.dat)\" | cksum | "
      "cut -d' ' -f1) % 5 )) in\n"
      "0) r=\"$1\" ;; 1) r=\"$2\" ;; 2) r=nobody ;; 3) r=.WAR ;; *) r= ;; esac\n"
      "sleep 0.05\nprintf '%s\\r\\n' \"$r\" > results.dat");
  const auto expected = OneAtATime(9, battle);
  ScratchDir dir;
  LayOut(dir, 9);
  ProgramResult result = Drive(dir, Jobs(3, {"--battle", battle}));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(TournamentFiles(dir), expected);
  EXPECT_NE(result.out.find("fought at their turn: 0."), std::string::npos) << result.out;
}

TEST(BattlesAtOnce, AFailureAheadStopsTheTournamentAtItsTurn) {
  struct Case {
    const char* name;
    std::string body;  // for the battles of GOBLINS.WAR, the fifth army
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {"failing", "exit 3", {}, "the battle program failed at step 9 of 16 (exit status 3)"},
      {"without a result", "exit 0", {}, "the battle program left no results.dat at step 9"},
      {"hung", "trap 'echo $$ > \"$0.term\"; exit 1' TERM\necho $$ > \"$0.pid\"\n"
               "sleep 60 & wait",
       {"--battle-timeout", "1"}, "the battle of step 9 of 16 ran longer than 1 seconds"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir tools;
    // Battles that take a while, so that they are worth fighting ahead.
    std::string battle = WriteScript(tools, "battle",
                                     "[ -e \"$0.broken\" ] && [ \"$1\" = GOBLINS.WAR ] && {\n" +
                                         test.body +
                                         "\n}\nsleep 0.05\nexec \"$REAL_VANTREL\" \"$@\"");
    tools.Write("battle.broken", "");
    std::vector<std::string> args = {"--battle", battle, "--retries", "0"};
    args.insert(args.end(), test.options.begin(), test.options.end());

    ScratchDir single;
    LayOut(single, 5);
    ProgramResult stoppedSingle = Drive(single, args);
    ASSERT_EQ(stoppedSingle.status, 1) << stoppedSingle.out << stoppedSingle.err;
    fs::remove(tools.path() / "battle.pid");
    fs::remove(tools.path() / "battle.term");

    ScratchDir dir;
    LayOut(dir, 5);
    auto started = std::chrono::steady_clock::now();
    ProgramResult stopped = Drive(dir, Jobs(4, args));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    EXPECT_NE(stopped.err.find(test.message), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("runzelka --resume"), std::string::npos) << stopped.err;
    // It failed long before its turn (the hung one only at the limit), and every battle
    // before it was taken in.
    if (test.options.empty()) {
      EXPECT_LT(stopped.out.find("the tournament stops when it gets there"),
                stopped.out.find("Step 7: took in"))
          << stopped.out;
    }
    EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
    EXPECT_FALSE(dir.Exists("results.dat"));
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    if (fs::exists(tools.path() / "battle.pid")) {
      EXPECT_EQ(tools.Read("battle.term"), tools.Read("battle.pid")) << "SIGTERM comes first";
      EXPECT_FALSE(Alive(tools.Read("battle.pid")));
    }

    fs::remove(tools.path() / "battle.broken");
    ProgramResult resumed = Drive(dir, {"--resume"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(TournamentFiles(dir), OneAtATime(5));
  }
}

TEST(BattlesAtOnce, CtrlCStopsEveryBattleAndResumeFinishes) {
  ScratchDir dir, tools;
  LayOut(dir, 6);
  // The first battle of the third pair interrupts the driver while all three pairs fight.
  std::string battle = WriteScript(
      tools, "battle",
      "echo $$ >> \"$0.pids\"\n[ \"$1\" = GOBLINS.WAR ] && { sleep 0.5; kill -INT $PPID; }\n"
      "sleep 2\nexec \"$REAL_VANTREL\" \"$@\"");
  ProgramResult stopped = Drive(dir, Jobs(4, {"--battle", battle}));
  EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  EXPECT_NE(stopped.err.find("stopped by Ctrl-C at step 1 of 20. Go on with: runzelka --resume"),
            std::string::npos)
      << stopped.err;
  std::istringstream pids(tools.Read("battle.pids"));
  std::string pid;
  int battles = 0;
  while (pids >> pid) {
    ++battles;
    EXPECT_FALSE(Alive(pid)) << pid;
  }
  EXPECT_EQ(battles, 3);
  EXPECT_FALSE(dir.Exists("runzelka.work"));
  EXPECT_FALSE(dir.Exists("results.dat"));

  ProgramResult resumed = Drive(dir, {"--resume", "--battle", ProgramPath("vantrel")});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(TournamentFiles(dir), OneAtATime(6));
}

TEST(BattlesAtOnce, NamesStayInertInWorkFoldersAndLauncherLines) {
  ScratchDir dir, tools, single;
  for (const ScratchDir* arena : {&dir, &single}) {
    std::vector<std::string> armies = LayOut(*arena, 2);
    for (const char* name : {";id>p;.war", "a$(id).war", "`touch q`.war", "x y'.war"})
      fs::copy_file(arena->path() / armies[0], arena->path() / name);
  }
  ASSERT_EQ(Drive(single, {}).status, 0);
  std::string launcher = WriteScript(
      tools, "launcher",
      "printf '[%s]' \"$@\" >> \"$0.args\"\necho >> \"$0.args\"\nshift 3\nsleep 0.05\nexec \"$@\"");
  ProgramResult result = Drive(dir, Jobs(4, {"--launcher", launcher + " --tag $(id) ;"}));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
  for (const auto& name : FileNames(dir)) {
    EXPECT_NE(fs::path(name).filename(), "p") << name;
    EXPECT_NE(fs::path(name).filename(), "q") << name;
  }
  std::string calls = tools.Read("launcher.args");
  EXPECT_NE(calls.find("[--tag][$(id)][;][" + ProgramPath("vantrel") +
                       "][;id>p;.war][BANDITS.WAR][0][2][1]\n"),
            std::string::npos)
      << calls;
}

// Battles too quick to be worth fighting ahead are fought at their turn; the tournament is the
// same either way.
TEST(BattlesAtOnce, QuickBattlesEndTheSameTournament) {
  const auto expected = OneAtATime(6);
  ScratchDir dir;
  LayOut(dir, 6);
  ProgramResult result = Drive(dir, Jobs(4));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(TournamentFiles(dir), expected);
  int ahead = -1, atTurn = -1;
  std::size_t at = result.out.find("Battles fought ahead and taken in: ");
  ASSERT_NE(at, std::string::npos) << result.out;
  std::sscanf(result.out.c_str() + at, "Battles fought ahead and taken in: %d; fought at their "
              "turn: %d.", &ahead, &atTurn);
  EXPECT_EQ(ahead + atTurn, 15) << result.out;
  EXPECT_FALSE(dir.Exists("runzelka.work"));
}

TEST(BattlesAtOnce, RefuseAWrongJobCount) {
  for (const char* count : {"-1", "two", "1001", ""}) {
    ScratchDir dir;
    ProgramResult result = RunProgram(ProgramPath("runzelka"), {"--jobs", count}, dir.path());
    EXPECT_EQ(result.status, 2) << count;
    EXPECT_NE(result.err.find("--jobs needs a whole number"), std::string::npos) << result.err;
  }
}

// A zelka that leaves a trun.bat which is no battle line stops the tournament with the same
// refusal at every width: nothing is foreseen from it, nor run ahead.
TEST(BattlesAtOnce, ACommandThatIsNoBattleIsRefusedAtEveryWidth) {
  for (const std::string bad : {"", "@echo off\r\n", "@echo off\r\nrm -rf x\r\n"}) {
    SCOPED_TRACE("trun.bat: " + bad);
    ScratchDir tools;
    tools.Write("zelka.bad", bad);
    std::string zelka = WriteScript(
        tools, "zelka", "\"$REAL_ZELKA\" \"$@\" || exit $?\n[ $n = 3 ] && cat \"$0.bad\" > trun.bat\nexit 0");
    // Battles slow enough to be worth fighting ahead.
    std::string battle =
        WriteScript(tools, "battle", "sleep 0.05\nexec \"$REAL_VANTREL\" \"$@\"");
    for (int jobs : {1, 2}) {
      fs::remove(tools.path() / "zelka.calls");
      ScratchDir dir;
      LayOut(dir, 4);
      ProgramResult stopped = Drive(dir, Jobs(jobs, {"--zelka", zelka, "--battle", battle}));
      EXPECT_EQ(stopped.status, 1) << jobs << " jobs: " << stopped.out << stopped.err;
      EXPECT_NE(stopped.err.find("runzelka: trun.bat "), std::string::npos) << stopped.err;
      EXPECT_FALSE(dir.Exists("runzelka.work")) << jobs << " jobs";
    }
  }
}

// On a terminal the driver keeps a live status: the battles now running with their time so far,
// the battles done of the total with a bar; zelka's screens go to the log.
TEST(BattlesAtOnce, ShowALiveStatusOnATerminal) {
  ASSERT_TRUE(TmuxInstalled());
  ScratchDir dir, tools;
  LayOut(dir, 5);
  std::string battle = LoggingBattle(tools, "0.8");
  TmuxSession tmux(dir.path());
  tmux.Type("VANTREL_SEED=4711 REAL_VANTREL=" + ProgramPath("vantrel") + " " +
            ProgramPath("runzelka") + " --fast -j 2 --battle " + battle +
            "; echo END $?");
  tmux.Press("Enter");
  ASSERT_TRUE(tmux.WaitFor([](const std::vector<std::string>& rows) {
    for (std::size_t i = 0; i + 2 < rows.size(); ++i)
      if (rows[i].starts_with("Battles done: 0 of 12 [......") &&
          rows[i + 1].starts_with("  round 1, battle 1 of 3: BANDITS.WAR vs DRAGONS.WAR  0:0") &&
          rows[i + 2].starts_with("  round 2, battle 1 of 3: DWARVES.WAR vs ELVES.WAR  0:0"))
        return true;
    return false;
  })) << [&] {
    std::string screen;
    for (const auto& row : tmux.Rows()) screen += row + "\n";
    return screen;
  }();
  ASSERT_TRUE(tmux.WaitForText("END 0", 60));
  std::vector<std::string> rows = tmux.Rows();
  std::string screen;
  for (const auto& row : rows) screen += row + "\n";
  EXPECT_EQ(screen.find("Battles done:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Fighting"), std::string::npos) << screen;
  EXPECT_FALSE(dir.Read("runzelka.log/step-0002-zelka.log").empty());
  EXPECT_NE(screen.find("Winner: "), std::string::npos) << screen;
}

}  // namespace
}  // namespace zelka::testing
