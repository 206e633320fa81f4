// runzelka with several battles at once: the same tournament at every width, failures that keep
// their order, nothing lost to Ctrl-C, names that stay inert, and what a person sees.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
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

// A battle stand-in that logs its start and end to "$0.log" around the real vantrel, also when
// it is stopped.
std::string LoggingBattle(const ScratchDir& tools, const std::string& pause) {
  return WriteScript(tools, "battle",
                     "trap 'echo end >> \"$0.log\"; exit 143' TERM\n"
                     "echo start >> \"$0.log\"\nsleep " + pause +
                         "\n\"$REAL_VANTREL\" \"$@\"; s=$?\necho end >> \"$0.log\"\nexit $s");
}

// The end line's count of battles.
struct Counts {
  int fought = -1, takenIn = -1, ahead = -1, atTurn = -1, thrownAway = -1;
};

Counts CountsShown(const std::string& out) {
  Counts counts;
  std::size_t at = out.find("Battles fought: ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at,
                "Battles fought: %d; taken in: %d (%d fought ahead, %d at their turn); thrown "
                "away: %d.",
                &counts.fought, &counts.takenIn, &counts.ahead, &counts.atTurn, &counts.thrownAway);
  return counts;
}

TEST(BattlesAtOnce, EndTheSameTournamentAtEveryWidthWithGuessesOrWithout) {
  const auto expected = OneAtATime(13);
  ASSERT_EQ(expected.at("final.dat"), " 1 \r\n");
  struct Case {
    int jobs;
    bool guesses;
  };
  for (const Case& test : {Case{4, true}, Case{16, true}, Case{64, true}, Case{16, false}}) {
    SCOPED_TRACE(std::to_string(test.jobs) + " jobs" + (test.guesses ? "" : ", no guesses"));
    ScratchDir dir, tools;
    LayOut(dir, 13);
    std::vector<std::string> args = {"--battle", LoggingBattle(tools, "0.2")};
    if (!test.guesses) args.push_back("--no-guesses");
    ProgramResult result = Drive(dir, Jobs(test.jobs, args));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dir), expected);
    // Every battle was foreseen and fought ahead; every other one fought was thrown away.
    Counts counts = CountsShown(result.out);
    EXPECT_EQ(counts.takenIn, 36) << result.out;
    EXPECT_EQ(counts.ahead, 36) << result.out;
    EXPECT_EQ(counts.fought, counts.takenIn + counts.thrownAway) << result.out;
    EXPECT_LE(MostAtOnce(tools.Read("battle.log")), test.jobs);
    // The battles started before the first one ended: the jobs filled at once.
    std::istringstream lines(result.out);
    int fighting = 0, firstStarts = -1;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Fighting ")) ++fighting;
      else if (firstStarts < 0 && fighting > 0) firstStarts = fighting;
    }
    EXPECT_EQ(fighting, counts.fought) << result.out;
    if (test.guesses) {
      // Guesses on the tallies fill the jobs that the sure battles leave; with 64, every tally
      // that can change the winner of one of the six first pairs is fought on at once: battle 1,
      // battle 2 after a win each, battle 3 after one win each.
      if (test.jobs <= 16) {
        EXPECT_EQ(firstStarts, test.jobs) << result.out;
      } else {
        EXPECT_GE(firstStarts, 6 * 4) << result.out;
      }
      // A battle that only closes a round already won is not guessed on: nothing waits for it
      // but the tournament's end, so only the last round's are.
      for (const char* tally : {"2-0", "0-2"}) {
        std::string closing = ", battle 3 of 3: ";
        for (std::size_t at = result.out.find(std::string("(guess: tally ") + tally + ")");
             at != std::string::npos;
             at = result.out.find(std::string("(guess: tally ") + tally + ")", at + 1)) {
          std::size_t line = result.out.rfind('\n', at) + 1;
          std::string text = result.out.substr(line, at - line);
          if (text.find(closing) != std::string::npos) {
            EXPECT_TRUE(text.find(" round 12, ") != std::string::npos) << text;
          }
        }
      }
      EXPECT_GT(counts.thrownAway, 0) << result.out;
      EXPECT_NE(result.out.find(" (guess: tally 1-0)\n"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("Threw away "), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(firstStarts, 6) << result.out;
      EXPECT_EQ(counts.thrownAway, 0) << result.out;
      EXPECT_EQ(result.out.find("(guess:"), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("Fighting round 1, battle 1 of 3: BANDITS.WAR vs DRAGONS.WAR\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("Step 1: took in round 1, battle 1 of 3: BANDITS.WAR vs "
                              "DRAGONS.WAR, fought ahead\n"),
              std::string::npos);
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    // A log for every run of zelka and for every battle taken in: each round's fourth run only
    // closes it. The logs of battles thrown away go with them.
    std::set<std::string> logs, stepLogs;
    for (const auto& entry : fs::directory_iterator(dir.path() / "runzelka.log"))
      logs.insert(entry.path().filename().string());
    for (int step = 1; step <= 48; ++step) {
      char name[32];
      std::snprintf(name, sizeof name, "step-%04d-", step);
      stepLogs.insert(name + std::string("zelka.log"));
      if (step % 4 != 0) stepLogs.insert(name + std::string("battle.log"));
    }
    EXPECT_EQ(logs, stepLogs);
  }
}

// Battle programs whose result ignores the tally, and ones whose result depends on it and
// credits the south, the north, nobody, or both by containment: the plan must foresee the tally
// and the round's winner exactly as zelka keeps them, with 3 and with 5 battles a round.
TEST(BattlesAtOnce, ForeseeEveryWayAResultIsCredited) {
  ScratchDir tools;
  std::string dependsOnTally = WriteScript(
      tools, "tally",
      "case $(( $(printf '%s %s' \"$1$2\" \"$(cat tround.dat batstat.dat)\" | cksum | "
      "cut -d' ' -f1) % 5 )) in\n"
      "0) r=\"$1\" ;; 1) r=\"$2\" ;; 2) r=nobody ;; 3) r=.WAR ;; *) r= ;; esac\n"
      "sleep 0.05\nprintf '%s\\r\\n' \"$r\" > results.dat");
  // The same winner whatever the tally: every guess on a tally its pair's results cannot leave
  // is thrown away.
  std::string ignoresTally = WriteScript(
      tools, "armies",
      "case $(( $(printf '%s' \"$1$2\" | cksum | cut -d' ' -f1) % 2 )) in\n"
      "0) r=\"$1\" ;; *) r=\"$2\" ;; esac\nsleep 0.05\nprintf '%s\\r\\n' \"$r\" > results.dat");
  struct Case {
    const char* name;
    std::string battle;
    int armies, battles, jobs;
  };
  const Case cases[] = {
      {"depends on the tally", dependsOnTally, 9, 3, 3},
      {"depends on the tally, 5 a round", dependsOnTally, 7, 5, 16},
      {"ignores the tally", ignoresTally, 9, 3, 16},
      {"ignores the tally, 5 a round", ignoresTally, 7, 5, 6},
      {"vantrel, 5 a round", LoggingBattle(tools, "0.05"), 7, 5, 64},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir single, dir;
    LayOut(single, test.armies, test.battles);
    ProgramResult reference = Drive(single, {"--battle", test.battle});
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    LayOut(dir, test.armies, test.battles);
    ProgramResult result = Drive(dir, Jobs(test.jobs, {"--battle", test.battle}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dir), TournamentFiles(single));
    Counts counts = CountsShown(result.out);
    EXPECT_EQ(counts.atTurn, 0) << result.out;
    EXPECT_EQ(counts.takenIn, (test.armies - 1) * test.battles) << result.out;
    EXPECT_EQ(counts.fought, counts.takenIn + counts.thrownAway) << result.out;
    // With jobs to spare beyond the first pairs, guesses were fought and some thrown away.
    if (test.jobs > test.armies / 2) {
      EXPECT_GT(counts.thrownAway, 0) << result.out;
    }
  }
}

// A guess that fails, leaves no result or hangs stops nothing: it is never the battle taken in,
// since its tally never comes, and it is stopped as soon as that is known.
TEST(BattlesAtOnce, AGuessThatFailsOrHangsNeverStopsTheTournament) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"failing", "exit 3"},
      {"without a result", "exit 0"},
      {"hung", "echo $$ >> \"$0.pids\"\nsleep 60 & wait"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir tools;
    // The south army always wins, so a tally with a north win never comes.
    std::string battle = WriteScript(
        tools, "battle",
        std::string("if [ \"$(sed -n 2p batstat.dat | tr -d ' \\r')\" != 0 ]; then\n") +
            test.body + "\nfi\nsleep 0.3\nprintf '%s\\r\\n' \"$1\" > results.dat");
    const auto expected = OneAtATime(6, battle);
    ScratchDir dir;
    LayOut(dir, 6);
    auto started = std::chrono::steady_clock::now();
    ProgramResult result = Drive(dir, Jobs(8, {"--battle", battle}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dir), expected);
    Counts counts = CountsShown(result.out);
    EXPECT_GT(counts.thrownAway, 0) << result.out;
    EXPECT_EQ(counts.takenIn, 15) << result.out;
    EXPECT_EQ(result.out.find("the tournament stops when it gets there"), std::string::npos)
        << result.out;
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    if (tools.Exists("battle.pids")) {
      std::istringstream pids(tools.Read("battle.pids"));
      std::string pid;
      while (pids >> pid) EXPECT_FALSE(Alive(pid)) << pid;
    } else {
      EXPECT_STRNE(test.name, "hung") << "no guess hung";
    }
  }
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
      {"hung", "trap 'echo $$ >> \"$0.term\"; exit 1' TERM\necho $$ >> \"$0.pid\"\n"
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
    // Every hung battle, the one due and the guesses on its tally, got SIGTERM first.
    if (fs::exists(tools.path() / "battle.pid")) {
      auto lines = [&tools](const char* name) {
        std::istringstream read(tools.Read(name));
        std::set<std::string> pids;
        for (std::string pid; read >> pid;) pids.insert(pid);
        return pids;
      };
      EXPECT_EQ(lines("battle.term"), lines("battle.pid")) << "SIGTERM comes first";
      for (const auto& pid : lines("battle.pid")) EXPECT_FALSE(Alive(pid)) << pid;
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
  // The three pairs' first battles and a guess on the first pair's second.
  EXPECT_EQ(battles, 4);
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

// Battles too quick to be worth fighting ahead are fought at their turn once the first ones have
// shown how quick they are; the tournament is the same either way.
TEST(BattlesAtOnce, QuickBattlesAreFoughtAtTheirTurn) {
  ScratchDir tools;
  // A shell that only writes the result: quick on every build. Two jobs keep the driver's own
  // work between battles small, so that it adds little to the time it measures.
  tools.Write("battle", "#!/bin/sh\nprintf '%s\\r\\n' \"$1\" > results.dat\n");
  fs::permissions(tools.path() / "battle", fs::perms::owner_all);
  const std::string quick = (tools.path() / "battle").string();
  const auto expected = OneAtATime(10, quick);
  // Quick is what the driver measures on this machine now: a busy moment can make the first
  // battles seem slow, and then it rightly fights every one ahead. Up to three tournaments are
  // played to find a quiet one.
  Counts counts;
  std::string shown;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ScratchDir dir;
    LayOut(dir, 10);
    ProgramResult result = Drive(dir, Jobs(2, {"--battle", quick}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(TournamentFiles(dir), expected);
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    counts = CountsShown(result.out);
    shown = result.out;
    EXPECT_EQ(counts.takenIn, 27) << shown;
    if (counts.atTurn > counts.ahead) break;
  }
  // The battles that filled the jobs before any had ended come ahead; the rest wait for their
  // turn.
  EXPECT_GT(counts.atTurn, counts.ahead) << shown;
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
  tmux.Type(kSeed + " REAL_VANTREL=" + ProgramPath("vantrel") + " " +
            ProgramPath("runzelka") + " --fast -j 4 --battle " + battle +
            "; echo END $?");
  tmux.Press("Enter");
  ASSERT_TRUE(tmux.WaitFor([](const std::vector<std::string>& rows) {
    // The two sure battles first, then the two guesses on the first round's second battle.
    for (std::size_t i = 0; i + 4 < rows.size(); ++i)
      if (rows[i].starts_with("Battles done: 0 of 12 [......") &&
          rows[i + 1].starts_with("  round 1, battle 1 of 3: BANDITS.WAR vs DRAGONS.WAR  0:0") &&
          rows[i + 2].starts_with("  round 2, battle 1 of 3: DWARVES.WAR vs ELVES.WAR  0:0") &&
          rows[i + 3].starts_with("  round 1, battle 2 of 3: BANDITS.WAR vs DRAGONS.WAR "
                                  "(guess: tally ") &&
          rows[i + 4].starts_with("  round 1, battle 2 of 3: BANDITS.WAR vs DRAGONS.WAR "
                                  "(guess: tally "))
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
