// runzelka and everything it started killed with SIGKILL at random moments, again and again, and
// resumed after each kill: every tournament must still end with the files of one never cut off.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/record.h"
#include "tests/driver_testing.h"
#include "tests/program_run.h"

extern char** environ;

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kArmies = 5;
constexpr int kLeastKills = 50;
// No new kill after this; the tournament under way is then played to its end.
constexpr auto kKillingTime = std::chrono::seconds(100);
constexpr unsigned kDelaySeed = 20240615;

std::vector<std::string> DriverArgs(bool resume, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--fast"};
  if (resume) args.push_back("--resume");
  else args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The driver as the leader of a session of its own: it puts each child into a process group of
// its own, but all of them, and whatever they start, stay in its session.
pid_t StartDriver(const ScratchDir& dir, const std::vector<std::string>& args,
                  const fs::path& errorFile) {
  std::vector<std::string> words = {ProgramPath("runzelka")};
  for (const auto& arg : args) words.push_back(arg);
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) settings.push_back(*entry);
  settings.push_back(kSeed);
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

struct Member {
  pid_t pid;
  char state;
  std::string name;
};

// The living processes of `session`; the dead that nobody has reaped yet do not count.
std::vector<Member> SessionMembers(pid_t session) {
  std::vector<Member> members;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string stat = ReadAll(entry.path() / "stat");
    // The name stands in parentheses and may hold anything, ")" too.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, sessionId = 0;
    if (!(rest >> state >> parent >> group >> sessionId) || sessionId != session) continue;
    if (state == 'Z' || state == 'X') continue;
    members.push_back({std::stoi(stat.substr(0, open)), state,
                       stat.substr(open + 1, close - open - 1)});
  }
  return members;
}

void WaitFor(const std::function<bool()>& done, const char* what) {
  auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > giveUp) throw std::runtime_error(std::string("gave up waiting ") + what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Freezes the whole session first, so that nothing in it can start, write or rename anything
// more, then kills it; gives the names of the programs that were running.
std::set<std::string> KillSession(pid_t session) {
  std::map<pid_t, Clock::time_point> stopped;
  std::set<std::string> names;
  // A process may fork just before its stop takes effect: only a scan of a session in which all
  // have stopped can be trusted to be complete.
  while (true) {
    bool allStopped = true, newcomer = false;
    for (const Member& member : SessionMembers(session)) {
      if (!stopped.contains(member.pid)) {
        kill(member.pid, SIGSTOP);
        stopped[member.pid] = Clock::now();
        names.insert(member.name);
        newcomer = true;
      }
      // 't': held by a tracer, such as the leak checker of a sanitized program at its exit.
      // 'D' long after the stop: a shell waiting in vfork for a child that stopped before its
      // exec; it cannot go on until that child does.
      bool blocked = member.state == 'D' &&
                     Clock::now() - stopped[member.pid] > std::chrono::milliseconds(200);
      if (member.state != 'T' && member.state != 't' && !blocked) allStopped = false;
    }
    if (allStopped && !newcomer) break;
    if (Clock::now() - stopped.begin()->second > std::chrono::seconds(20)) {
      for (const auto& [pid, when] : stopped) kill(pid, SIGKILL);
      throw std::runtime_error("the session never stopped whole");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (const auto& [pid, when] : stopped) kill(pid, SIGKILL);
  return names;
}

struct RunEnd {
  bool killed = false;
  int status = -1;  // exit status when not killed
  std::set<std::string> running;
};

// Waits for the driver, killing it with its session once `delay` is over, or after two minutes
// without one.
RunEnd WaitOrKill(pid_t driver, std::optional<Clock::duration> delay) {
  auto killAt = Clock::now() + delay.value_or(std::chrono::seconds(120));
  RunEnd end;
  int status = 0;
  while (true) {
    pid_t done = waitpid(driver, &status, WNOHANG);
    if (done == driver) break;
    if (Clock::now() >= killAt) {
      end.running = KillSession(driver);
      waitpid(driver, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  WaitFor([&] { return SessionMembers(driver).empty(); }, "for the killed programs to die");
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

// Where the kill landed: the driver's recorded phase, the program that was running, and the
// half-written files it left.
std::string KillPlace(const ScratchDir& dir, const std::set<std::string>& running) {
  std::string place = "no record";
  auto saved = dir.Exists("runzelka.dat") ? runzelka::ParseRecord(dir.Read("runzelka.dat"))
                                          : std::nullopt;
  std::istringstream record(saved ? runzelka::RecordText(*saved) : "");
  std::string key, value;
  if (record >> key >> value && key == "phase") place = value;
  place += running.contains("vantrel") ? ", vantrel running"
           : running.contains("zelka") ? ", zelka running"
                                       : ", driver alone";
  std::set<std::string> halfWritten;
  for (const auto& [name, bytes] : dir.Files()) {
    if (name.find(".new-") != std::string::npos) halfWritten.insert(", zelka's new file");
    if (name.find(".runzelka-") != std::string::npos) halfWritten.insert(", driver's new file");
    if (name.starts_with("results.dat.")) halfWritten.insert(", vantrel's new file");
  }
  for (const auto& text : halfWritten) place += text;
  return place;
}

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Kills the driver with its session at random moments, resumes after each kill, and checks that
// every tournament ends with the files of one never cut off, played one battle at a time.
void KillAgainAndAgain(const std::vector<std::string>& startArgs,
                       const std::vector<std::string>& referenceArgs = {}) {
  auto testStart = Clock::now();
  ScratchDir reference;
  LayOut(reference, kArmies);
  ProgramOptions options;
  options.environment = {kSeed};
  auto referenceStart = Clock::now();
  ProgramResult plain = RunProgram(ProgramPath("runzelka"), DriverArgs(false, referenceArgs),
                                   reference.path(), options);
  Clock::duration wholeRun = Clock::now() - referenceStart;
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  ASSERT_EQ(reference.Read("final.dat"), " 1 \r\n");
  std::map<std::string, std::string> expected = reference.Files();
  expected.erase("runzelka.dat");

  // Delays up to a quarter of a whole run: each tournament takes several kills, which land all
  // over it, since every resumed run takes up where the one before was cut off.
  std::mt19937 random(kDelaySeed);
  std::uniform_int_distribution<Clock::rep> delays(0, wholeRun.count() / 4);
  ScratchDir capture;
  fs::path errorFile = capture.path() / "err";
  int kills = 0, tournaments = 0;
  std::map<std::string, int> places;
  while (kills < kLeastKills && Clock::now() - testStart < kKillingTime) {
    ScratchDir dir;
    LayOut(dir, kArmies);
    ++tournaments;
    SCOPED_TRACE("tournament " + std::to_string(tournaments) + " after " +
                 std::to_string(kills) + " kills");
    while (true) {
      std::optional<Clock::duration> delay;
      if (Clock::now() - testStart < kKillingTime) delay = Clock::duration(delays(random));
      // A kill before the driver wrote its record leaves nothing to resume: start again.
      bool resume = dir.Exists("runzelka.dat");
      RunEnd end = WaitOrKill(StartDriver(dir, DriverArgs(resume, startArgs), errorFile), delay);
      ASSERT_TRUE(delay || !end.killed) << "the last run hung and was killed";
      if (!end.killed) {
        ASSERT_EQ(end.status, 0) << (resume ? "resume: " : "start: ") << ReadAll(errorFile);
        break;
      }
      ++kills;
      ++places[KillPlace(dir, end.running)];
    }
    std::map<std::string, std::string> files = dir.Files();
    std::string record = files["runzelka.dat"];
    files.erase("runzelka.dat");
    for (const auto& [name, bytes] : expected) EXPECT_EQ(files[name], bytes) << name;
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(expected.contains(name)) << "left behind: " << name;
    EXPECT_NE(record.find("phase ended\r\n"), std::string::npos) << record;
    EXPECT_FALSE(dir.Exists("runzelka.work")) << "work folders left behind";
    if (::testing::Test::HasFailure()) break;
  }

  std::cout << kills << " kills in " << tournaments << " tournaments, "
            << Seconds(Clock::now() - testStart) << " s; a whole run takes " << Seconds(wholeRun)
            << " s. Where the kills landed:\n";
  for (const auto& [place, count] : places) std::cout << "  " << count << "  " << place << "\n";
  EXPECT_GE(kills, kLeastKills);
}

TEST(RunZelkaKilled, EndsEveryTournamentAsIfNeverCutOff) { KillAgainAndAgain({}); }

// The battles take a little while, so that they are fought ahead, on guessed tallies too, and
// killed there as well.
TEST(RunZelkaKilled, EndsEveryTournamentWithBattlesAtOnceAsIfNeverCutOff) {
  ScratchDir tools;
  std::string battle = (tools.path() / "battle").string();
  tools.Write("battle", "#!/bin/sh\nsleep 0.03\nexec \"" + ProgramPath("vantrel") + "\" \"$@\"\n");
  fs::permissions(battle, fs::perms::owner_all);
  KillAgainAndAgain({"--jobs", "4", "--battle", battle}, {"--battle", battle});
}

TEST(RunZelkaKilled, ResumeClearsTheHalfWrittenFilesOfKilledPrograms) {
  ScratchDir dir, tools;
  LayOut(dir, 2);
  const std::vector<std::string> leftovers = {"batstat.dat.new-k3x9q0zz", "trun.bat.new-00000000",
                                              "results.dat.Q7w2Er"};
  const std::vector<std::string> lookalikes = {"batstat.dat.new-short", "notes.dat.new-abcdefgh",
                                               "results.dat.old"};
  // The second run of zelka ends its step, then is killed with the driver as if in a write.
  std::string script = "#!/bin/sh\nn=$(cat \"$0.calls\" 2>/dev/null || echo 0)\n"
                       "echo $((n + 1)) > \"$0.calls\"\n"
                       "[ $n = 1 ] && { \"" + ProgramPath("zelka") + "\" \"$@\"; ";
  for (const auto& name : leftovers) script += "printf half > " + name + "; ";
  script += "kill -9 $PPID; exit 0; }\nexec \"" + ProgramPath("zelka") + "\" \"$@\"\n";
  tools.Write("zelka", script);
  fs::permissions(tools.path() / "zelka", fs::perms::owner_all);
  for (const auto& name : lookalikes) dir.Write(name, "mine");

  ProgramOptions options;
  options.environment = {kSeed};
  std::vector<std::string> args = DriverArgs(false);
  args.insert(args.end(), {"--zelka", (tools.path() / "zelka").string()});
  ProgramResult killed = RunProgram(ProgramPath("runzelka"), args, dir.path(), options);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  for (const auto& name : leftovers) ASSERT_TRUE(dir.Exists(name)) << name;

  ProgramResult resumed = RunProgram(ProgramPath("runzelka"), DriverArgs(true), dir.path(), options);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  for (const auto& name : leftovers) EXPECT_FALSE(dir.Exists(name)) << name;
  for (const auto& name : lookalikes) EXPECT_EQ(dir.Read(name), "mine") << name;
}

}  // namespace
}  // namespace zelka::testing
