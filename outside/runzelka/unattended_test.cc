// runzelka left alone for hours: stopped by a supervisor's signal, killed outright, started
// again and again by the same command, and battles that fail now and then. Every way must end
// with the files of one uninterrupted tournament.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver_testing.h"
#include "tests/hand_play.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Alive(pid_t pid) {
  // A zombie no longer runs; its parent has not reaped it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

std::vector<pid_t> Pids(const ScratchDir& tools, const std::string& name) {
  std::vector<pid_t> pids;
  std::istringstream lines(tools.Exists(name) ? tools.Read(name) : "");
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

int Living(const std::vector<pid_t>& pids) {
  int living = 0;
  for (pid_t pid : pids) living += Alive(pid);
  return living;
}

// Those that still run a moment after the driver ended: a process sent SIGKILL as the driver
// ends may take a few milliseconds more to go on a loaded machine.
int LivingAfterTheEnd(const std::vector<pid_t>& pids) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (Living(pids) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Living(pids);
}

double SecondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Battles that take two seconds ($PAUSE), each noting its shell's and its sleep's pids. The
// battle of $SIGNAL_ARMY sends $SIGNAL to the driver (with $GROUP, to its process group) once,
// half a second in, and notes when; with $STUBBORN set it ignores SIGTERM, as a launcher or
// program that does not listen would.
std::string SlowBattle(const ScratchDir& tools) {
  return WriteScript(
      tools, "battle",
      "echo $$ >> \"$0.pids\"\n"
      "if [ \"$1\" = \"$SIGNAL_ARMY\" ] && [ ! -e \"$0.sent\" ]; then\n"
      "  [ -n \"$STUBBORN\" ] && trap '' TERM\n"
      "  touch \"$0.sent\"\n"
      "  sleep 30 & echo $! >> \"$0.pids\"\n"
      "  sleep 0.5; date +%s.%N > \"$0.when\"; kill -$SIGNAL ${GROUP:+-}$PPID; wait\n"
      "fi\n"
      "sleep ${PAUSE:-2} & echo $! >> \"$0.pids\"; wait\n"
      "exec \"$REAL_VANTREL\" \"$@\"");
}

// SIGTERM and SIGHUP stop the driver as Ctrl-C does: every battle stopped within the grace,
// the status by the signal's convention, a message that says how to go on, and --resume ends
// the same tournament.
TEST(Unattended, StopsCleanlyOnTheSignalsASupervisorSends) {
  struct Case {
    const char* signal;
    int status;
    std::vector<std::string> options;
    const char* army;  // the battle that sends the signal
    bool stubborn;
    const char* step;
  };
  const Case cases[] = {
      {"TERM", 143, {"--jobs", "4", "--no-guesses"}, "GOBLINS.WAR", false, "step 1 of 20"},
      {"HUP", 129, {"--jobs", "4", "--no-guesses"}, "GOBLINS.WAR", true, "step 1 of 20"},
      {"TERM", 143, {}, "BANDITS.WAR", true, "step 1 of 20"},
  };
  const auto expected = Uninterrupted(6);
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.signal) + (test.options.empty() ? ", one at a time" : ""));
    ScratchDir dir, tools;
    LayOut(dir, 6);
    std::vector<std::string> args = test.options;
    args.insert(args.end(), {"--battle", SlowBattle(tools)});
    std::vector<std::string> environment = {"SIGNAL=" + std::string(test.signal),
                                            "SIGNAL_ARMY=" + std::string(test.army)};
    if (test.stubborn) environment.push_back("STUBBORN=1");
    ProgramResult stopped = Drive(dir, args, environment);
    double ended = SecondsSinceEpoch();
    EXPECT_EQ(stopped.status, test.status) << stopped.out << stopped.err;
    EXPECT_NE(stopped.err.find("stopped by SIG" + std::string(test.signal) + " at " + test.step +
                               ". Go on with: runzelka --resume "),
              std::string::npos)
        << stopped.err;
    double stopSeconds = ended - std::stod(tools.Read("battle.when"));
    std::cout << "SIG" << test.signal << (test.stubborn ? " (a battle ignores SIGTERM)" : "")
              << ": the driver ended " << stopSeconds << " s after the signal\n";
    // The grace before SIGKILL is 3 s; Slurm's own is 30 s.
    EXPECT_LT(stopSeconds, test.stubborn ? 5.0 : 1.5);
    std::vector<pid_t> pids = Pids(tools, "battle.pids");
    EXPECT_EQ(pids.size(), test.options.empty() ? 2u : 6u);
    EXPECT_EQ(LivingAfterTheEnd(pids), 0);
    EXPECT_FALSE(dir.Exists("runzelka.work"));
    EXPECT_FALSE(dir.Exists("results.dat"));

    ProgramResult resumed = Drive(dir, {"--resume", "--battle", ProgramPath("vantrel")});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(TournamentFiles(dir), expected);
  }
}

// A driver killed outright cannot stop its battles. Its watcher stops them within the grace;
// with the watcher killed as well, the next --resume stops them, and says so. Either way the
// tournament ends as the uninterrupted one.
TEST(Unattended, NoBattleOfADriverKilledOutrightFightsOnUnseen) {
  struct Case {
    const char* name;
    const char* group;  // set: the driver's whole process group is killed, watcher and all
    int stoppedByResume;
  };
  const Case cases[] = {
      {"the driver alone", "", 0},
      {"the driver and its watcher", "GROUP=1", 4},
  };
  const auto expected = Uninterrupted(6);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir, tools;
    LayOut(dir, 6);
    std::vector<std::string> environment = {"SIGNAL=KILL", "SIGNAL_ARMY=GOBLINS.WAR",
                                            "STUBBORN=1", "PAUSE=30"};
    if (*test.group) environment.push_back(test.group);
    ProgramResult killed =
        Drive(dir, {"--jobs", "4", "--no-guesses", "--battle", SlowBattle(tools)}, environment);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    std::vector<pid_t> pids = Pids(tools, "battle.pids");
    ASSERT_EQ(pids.size(), 6u);
    // The shells that listen to SIGTERM go with the driver at once; the stubborn one and every
    // sleep go within the grace, or stay until the next run.
    auto deadline = Clock::now() + std::chrono::seconds(test.stoppedByResume ? 2 : 6);
    while (Living(pids) > test.stoppedByResume && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Living(pids), test.stoppedByResume);

    ProgramResult resumed =
        Drive(dir, {"--resume", "--jobs", "4", "--battle", ProgramPath("vantrel")});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    std::string said = test.stoppedByResume
                           ? "Stopped " + std::to_string(test.stoppedByResume) +
                                 " programs that the runzelka before this one left running: "
                           : "Stopped ";
    EXPECT_EQ(resumed.out.find(said) != std::string::npos, test.stoppedByResume > 0)
        << resumed.out;
    EXPECT_EQ(Living(pids), 0);
    EXPECT_EQ(TournamentFiles(dir), expected);
    EXPECT_FALSE(dir.Exists("runzelka.work"));
  }
}

// A stranger's process under a pid that a killed driver's note names is left alone.
TEST(Unattended, ResumeLeavesAlonePidsThatNowNameAnotherProcess) {
  ScratchDir dir, tools;
  LayOut(dir, 3);
  ASSERT_EQ(Drive(dir, {}).status, 0);
  // This test's own process, and a sleep of its own, under notes with another start time.
  fs::create_directory(dir.path() / "runzelka.work");
  dir.Write("runzelka.work/child-" + std::to_string(getpid()), "1\n");
  std::string sleeper = WriteScript(tools, "sleeper", "echo $$ > \"$0.pid\"\nexec sleep 30");
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    // Where a battle of the tournament would work: only the start time tells it apart.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(sleeper.c_str(), sleeper.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  while (!tools.Exists("sleeper.pid") || tools.Read("sleeper.pid").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dir.Write("runzelka.work/child-" + std::to_string(child), "1\n");
  ProgramResult resumed = Drive(dir, {"--resume"});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(resumed.out.find("Stopped"), std::string::npos) << resumed.out;
  EXPECT_TRUE(Alive(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// One command for a batch script, run after every kind of stop and once more at the end: it
// always ends with the files of the uninterrupted run, and never starts a finished one anew.
TEST(Unattended, ResumeOrStartEndsTheSameTournamentFromEveryState) {
  struct Case {
    const char* name;
    std::string battleBody;  // stops the driver on some call
    int handSteps;           // steps played by hand before the driver comes
  };
  const Case cases[] = {
      {"where nothing stands", "", -1},
      {"stopped by SIGTERM right after the start", "[ $n = 1 ] && kill -TERM $PPID", -1},
      {"stopped by SIGHUP mid-tournament", "[ $n = 7 ] && kill -HUP $PPID", -1},
      {"killed outright mid-tournament", "[ $n = 5 ] && kill -KILL $PPID", -1},
      {"played by hand so far", "", 6},
  };
  const auto expected = Uninterrupted(5);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir, tools;
    LayOut(dir, 5);
    if (test.handSteps >= 0) {
      StartByHand(dir);
      SeenTournament seen;
      for (int step = 0; step < test.handSteps; ++step) ASSERT_TRUE(StepByHand(dir, seen));
    }
    std::string battle = WriteScript(tools, "battle",
                                     test.battleBody + "\nexec \"$REAL_VANTREL\" \"$@\"");
    const std::vector<std::string> command = {"--resume-or-start", "--battle", battle};
    ProgramResult first = Drive(dir, command);
    if (!test.battleBody.empty()) {
      EXPECT_NE(first.status, 0) << first.out << first.err;
      ProgramResult again = Drive(dir, command);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_NE(again.out.find("Going on with the tournament"), std::string::npos) << again.out;
    } else {
      EXPECT_EQ(first.status, 0) << first.out << first.err;
    }
    EXPECT_EQ(TournamentFiles(dir), expected);

    // Over: the report again, status 0, and not one byte changed.
    std::map<std::string, std::string> before = dir.Files();
    ProgramResult over = Drive(dir, command);
    EXPECT_EQ(over.status, 0) << over.out << over.err;
    EXPECT_NE(over.out.find(" is over.\n"), std::string::npos) << over.out;
    EXPECT_NE(over.out.find("\nWinner: "), std::string::npos) << over.out;
    EXPECT_EQ(over.out.find("A new tournament starts"), std::string::npos) << over.out;
    EXPECT_EQ(dir.Files(), before);
  }
}

// The first attempt at every battle fails; each is fought again as the same battle, so the
// tournament ends as a clean one, and every retry is shown and logged with its cause.
TEST(Unattended, RetriedBattlesEndTheSameTournament) {
  struct Case {
    const char* name;
    const char* failure;
    const char* cause;
  };
  const Case cases[] = {
      {"failing", "exit 3", "exit status 3"},
      {"killed by a signal", "kill -KILL $$", "killed by signal 9, Killed"},
      {"without a result", "exit 0", "no results.dat"},
  };
  const auto expected = Uninterrupted(5);
  for (const Case& test : cases) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(test.name) + ", " + jobs + " jobs");
      ScratchDir dir, tools;
      LayOut(dir, 5);
      // A battle is its words and the state files it finds, wherever it is fought.
      std::string battle = WriteScript(
          tools, "battle",
          "key=$(cat tround.dat batstat.dat | cksum | cut -d' ' -f1)-$1-$2\nsleep 0.05\n"
          "[ -e \"$0.$key\" ] || { touch \"$0.$key\"; " + std::string(test.failure) + "; }\n"
          "exec \"$REAL_VANTREL\" \"$@\"");
      // Guesses would fight some first attempts on tallies that never come.
      ProgramResult result =
          Drive(dir, {"--jobs", jobs, "--no-guesses", "--retries", "2", "--battle", battle});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(TournamentFiles(dir), expected);
      EXPECT_NE(result.out.find("The battle of step 1 of 16 failed (" + std::string(test.cause) +
                                "); fighting it again, retry 1 of 2."),
                std::string::npos)
          << result.out;
      std::vector<std::string> logged;
      std::istringstream log(dir.Read("runzelka.log/retries.log"));
      for (std::string line; std::getline(log, line);) logged.push_back(line);
      ASSERT_EQ(logged.size(), 12u) << dir.Read("runzelka.log/retries.log");
      for (const auto& line : logged) {
        EXPECT_NE(line.find(" UTC The battle of step "), std::string::npos) << line;
        EXPECT_NE(line.find(" failed (" + std::string(test.cause) + "); fighting it again, "
                            "retry 1 of 2."),
                  std::string::npos)
            << line;
      }
      // Battles side by side count their calls with a race.
      if (std::string(jobs) == "1") {
        EXPECT_EQ(tools.Read("battle.calls"), "24\n");
      }
    }
  }
}

// Without retries the first failure stops the tournament; a battle program that always fails
// stops it after the default's two retries, quickly.
TEST(Unattended, FailuresBeyondTheRetriesStopTheTournament) {
  struct Case {
    std::vector<std::string> options;
    const char* calls;
    int retriesShown;
  };
  const Case cases[] = {
      {{"--retries", "0"}, "1\n", 0},
      {{}, "3\n", 2},
      {{"--jobs", "4", "--retries", "0"}, "", 0},
      {{"--jobs", "4"}, "", 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.options));
    ScratchDir dir, tools;
    LayOut(dir, 5);
    std::string battle = WriteScript(tools, "battle", "exit 3");
    std::vector<std::string> args = test.options;
    args.insert(args.end(), {"--battle", battle});
    auto started = Clock::now();
    ProgramResult result = Drive(dir, args);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("the battle program failed at step 1 of 16 (exit status 3). No "
                              "battle was counted; runzelka --resume "),
              std::string::npos)
        << result.err;
    if (*test.calls) {
      EXPECT_EQ(tools.Read("battle.calls"), test.calls);
    }
    int shown = 0;
    for (std::size_t at = 0; (at = result.out.find("fighting it again, retry", at)) !=
                             std::string::npos;
         ++at)
      ++shown;
    EXPECT_EQ(shown, test.retriesShown) << result.out;
    EXPECT_EQ(dir.Exists("runzelka.log/retries.log"), test.retriesShown > 0);
  }
}

}  // namespace
}  // namespace zelka::testing
