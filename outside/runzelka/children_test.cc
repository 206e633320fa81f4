// The driver's children: how each kind of end is reported, the time limit with its grace, a stop
// signal at any moment, and, in a real terminal, Ctrl-Z and Ctrl-C in a battle that holds the
// keyboard.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/children.h"
#include "outside/runzelka/play.h"
#include "tests/driver_testing.h"
#include "tests/program_run.h"
#include "tests/tmux_session.h"

namespace runzelka {
namespace {

using Kind = ChildOutcome::Kind;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Children, ReportEachKindOfEndInTime) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    double timeoutSeconds;
    bool stopAtOnce;
    const char* output;  // inside the scratch folder
    Kind kind;
    int code;
    double fewestSeconds, mostSeconds;
  };
  const std::vector<Case> cases = {
      {"an exit status", {"/bin/sh", "-c", "exit 3"}, 0, false, "log", Kind::kExited, 3, 0, 2},
      {"a signal", {"/bin/sh", "-c", "kill -SEGV $$"}, 0, false, "log", Kind::kSignalled,
       SIGSEGV, 0, 2},
      {"a missing program", {"/nonexistent/program"}, 0, false, "log", Kind::kNotStarted, ENOENT,
       0, 2},
      {"an output in a missing folder", {"/bin/true"}, 0, false, "missing/log",
       Kind::kNotStarted, ENOENT, 0, 2},
      {"asked to stop", {"/bin/sleep", "30"}, 0, true, "log", Kind::kStopped, 0, 0, 2},
      {"past its time limit", {"/bin/sleep", "30"}, 0.3, false, "log", Kind::kTimedOut, 0, 0.3,
       2},
      {"past its time limit, deaf to SIGTERM", {"/bin/sh", "-c", "trap '' TERM; sleep 30"}, 0.3,
       false, "log", Kind::kTimedOut, 0, 0.3 + kStopGraceSeconds, 0.3 + kStopGraceSeconds + 2},
  };
  for (const Case& c : cases) {
    zelka::testing::ScratchDir dir;
    ChildStart start;
    start.argv = c.argv;
    start.output = (dir.path() / c.output).string();
    start.timeoutSeconds = c.timeoutSeconds;
    volatile sig_atomic_t interrupted = c.stopAtOnce;
    Children children(interrupted);
    auto began = std::chrono::steady_clock::now();
    ChildOutcome outcome = children.Run(start);
    double seconds = SecondsSince(began);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_GE(seconds, c.fewestSeconds) << c.what;
    EXPECT_LE(seconds, c.mostSeconds) << c.what;
  }
}

// Running one child while others go on loses none of the others' ends.
TEST(Children, RunLeavesTheEndsOfOtherChildrenForAwait) {
  zelka::testing::ScratchDir dir;
  volatile sig_atomic_t interrupted = 0;
  Children children(interrupted);
  ChildStart quick;
  quick.argv = {"/bin/true"};
  quick.output = (dir.path() / "quick.log").string();
  const int other = children.Start(quick);
  ChildStart slow;
  slow.argv = {"/bin/sleep", "0.5"};
  slow.output = (dir.path() / "slow.log").string();
  EXPECT_EQ(children.Run(slow).kind, Kind::kExited);
  std::vector<Finished> finished = children.Await(0);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].id, other);
  EXPECT_EQ(finished[0].outcome.kind, Kind::kExited);
}

// A stop signal ends a wait at once, also when its handler ran after the caller last looked at
// the flag, just before the wait; the waits after it sleep as before.
TEST(Children, AStopSignalAtAnyMomentEndsTheWait) {
  struct Case {
    const char* what;
    bool beforeTheWait;  // else sent by a child 0.3 s into it
  };
  const std::vector<Case> cases = {{"just before the wait", true}, {"during the wait", false}};
  auto previous = signal(SIGHUP, [](int signal) { interruptRequested = signal; });
  for (const Case& c : cases) {
    zelka::testing::ScratchDir dir;
    interruptRequested = 0;
    Children children(interruptRequested);
    ChildStart start;
    start.argv = {"/bin/sh", "-c",
                  c.beforeTheWait ? "sleep 30" : "sleep 0.3; kill -HUP $PPID; sleep 30"};
    start.output = (dir.path() / "log").string();
    children.Start(start);
    if (c.beforeTheWait) raise(SIGHUP);
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(children.Await(30).empty()) << c.what;
    EXPECT_LE(SecondsSince(began), 2) << c.what;
    EXPECT_EQ(interruptRequested, SIGHUP) << c.what;
    began = std::chrono::steady_clock::now();
    children.Await(0.3);
    EXPECT_GE(SecondsSince(began), 0.25) << c.what;
    children.StopAll();
  }
  signal(SIGHUP, previous);
  interruptRequested = 0;
}

}  // namespace
}  // namespace runzelka

namespace zelka::testing {
namespace {

std::string Screen(TmuxSession& tmux) {
  std::string screen;
  for (const auto& row : tmux.Rows()) screen += row + "\n";
  return screen;
}

// One battle at a time in a terminal, the battle holding the keyboard. Ctrl-Z stops the driver
// along with it and hands the shell the terminal; fg lets both go on, and the time stood still
// does not count against the battle's time limit.
TEST(ChildrenOnATerminal, CtrlZStopsTheDriverWithItsBattleAndFgGoesOn) {
  ASSERT_TRUE(TmuxInstalled());
  ScratchDir dir, tools;
  LayOut(dir, 2, 1);
  std::string battle =
      WriteScript(tools, "battle", "echo FIGHTING\nsleep 1.5\nexec \"$REAL_VANTREL\" \"$@\"");
  TmuxSession tmux(dir.path());
  tmux.Type("VANTREL_SEED=4711 REAL_VANTREL=" + ProgramPath("vantrel") + " " +
            ProgramPath("runzelka") + " --fast --battle-timeout 4 --battle " + battle);
  tmux.Press("Enter");
  ASSERT_TRUE(tmux.WaitForText("FIGHTING", 30)) << Screen(tmux);
  tmux.Press("C-z");
  ASSERT_TRUE(tmux.WaitForText("Stopped")) << Screen(tmux);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  tmux.Type("fg; echo END $?");
  tmux.Press("Enter");
  ASSERT_TRUE(tmux.WaitForText("END 0", 30)) << Screen(tmux);
  EXPECT_NE(Screen(tmux).find("Winner: "), std::string::npos) << Screen(tmux);
}

// Ctrl-C in a battle that changed the terminal's settings: the driver stops as Ctrl-C asks and
// the shell gets the terminal back as it was.
TEST(ChildrenOnATerminal, CtrlCInABattleGivesTheTerminalBackAsItWas) {
  ASSERT_TRUE(TmuxInstalled());
  ScratchDir dir, tools;
  LayOut(dir, 2, 1);
  std::string battle = WriteScript(tools, "battle", "stty -echo\necho FIGHTING\nexec sleep 30");
  TmuxSession tmux(dir.path());
  tmux.Type("stty -g > before; " + ProgramPath("runzelka") + " --fast --battle " + battle +
            "; echo END $?; stty -g > after");
  tmux.Press("Enter");
  ASSERT_TRUE(tmux.WaitForText("FIGHTING", 30)) << Screen(tmux);
  tmux.Press("C-c");
  ASSERT_TRUE(tmux.WaitForText("END 130")) << Screen(tmux);
  ASSERT_TRUE(tmux.WaitFor([&dir](const auto&) { return !dir.Read("after").empty(); }));
  EXPECT_EQ(dir.Read("after"), dir.Read("before"));
}

}  // namespace
}  // namespace zelka::testing
