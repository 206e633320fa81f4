#pragma once
// Running zelka and the battle program: straight from an argument vector, never through a shell,
// each in a process group of its own, the keyboard handed to the one that holds the terminal,
// all started and waited for in one place.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace runzelka {

struct ChildOutcome {
  enum class Kind { kExited, kSignalled, kTimedOut, kNotStarted, kStopped };
  Kind kind = Kind::kNotStarted;
  int code = 0;        // exit status, signal number, or the errno of a failed start
};

struct ChildStart {
  std::vector<std::string> argv;      // the program first
  std::vector<std::string> settings;  // NAME=value added to the driver's environment
  std::string directory;              // where it runs; empty: the driver's own
  // Its standard output and error go to this file and it reads nothing; empty: it has the
  // driver's standard streams.
  std::string output;
  double timeoutSeconds = 0;          // above 0: stopped after that long
  // The keyboard is handed over while it runs, and Ctrl-Z stops the driver along with it.
  bool takesTerminal = false;
};

struct Finished {
  int id = 0;
  ChildOutcome outcome;
};

// A stopped child gets SIGTERM to its process group first, so that a launcher can cancel what
// it started elsewhere, and SIGKILL after this long.
constexpr double kStopGraceSeconds = 3;

// The watcher: a process of its own, told of every noted child's start and end, which stops what
// still runs once the driver is gone, however it ended. Owns the folder of notes (a `child-PID`
// file per noted child, a trail for the next run should the watcher have been killed too) and the
// driver's end of the watcher's socket.
class ChildWatcher {
 public:
  ChildWatcher() = default;
  ~ChildWatcher();
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;

  // Starts the watcher, for the children that work in the current folder, and from now on
  // notes in `folder` (which must exist).
  void Start(const std::string& folder);
  void Note(pid_t pid);
  void Forget(pid_t pid);

 private:
  void Tell(const std::string& line);
  std::string NotePath(pid_t pid) const;

  std::string folder_;  // empty: nothing is noted
  int socket_ = -1;     // -1: no watcher
};

// Every child of the driver. Owns the terminal, when the driver holds it, and its settings to
// put back after each child; SIGCHLD, blocked from the start so that one wait learns at once of
// every child's end or of a stop signal; the /dev/null that children with an output file read;
// the running children; the watcher; and the stack a child starts on.
class Children {
 public:
  // One per driver, made before the first child. `interrupted`: the flag that the driver's
  // handlers of SIGINT, SIGTERM and SIGHUP set; a wait ends as soon as one of them comes.
  explicit Children(const volatile sig_atomic_t& interrupted);
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts a child and gives its id; a child that cannot start is reported as finished by the
  // next Await.
  int Start(const ChildStart& start);
  // Waits until a child has finished, a handled signal came or `maxSeconds` are over, and gives
  // the children that finished. Children past their time limit are stopped on the way.
  std::vector<Finished> Await(double maxSeconds);
  // Asks one child to stop; it is reported finished as kStopped once it has gone.
  void Stop(int id);
  // Stops every child and waits until all have gone.
  void StopAll();
  // Starts a child and waits for it. Once the driver is interrupted, the child is stopped and
  // reported as kStopped. Other children that finish meanwhile are left for Await.
  ChildOutcome Run(const ChildStart& start);

  // From now on every child with a time limit (a battle) is noted while it runs, by its pid and
  // start time, with a watcher started for them. A child without one (zelka) ends its step by
  // itself and gets SIGTERM from the system with the driver's end. Call it once, in the
  // tournament's folder.
  void KeepNotesIn(const std::string& folder);

 private:
  struct Running {
    int id = 0;
    pid_t pid = 0;
    bool takesTerminal = false;
    std::chrono::steady_clock::time_point deadline;  // for the time limit, when there is one
    bool timed = false;
    bool stopping = false;  // asked to stop: the time limit, or no longer wanted
    bool timedOut = false;
    std::chrono::steady_clock::time_point killAt;  // when a stopping child gets SIGKILL
  };

  int NoInput();
  void Reap(std::vector<Finished>& finished);
  ChildOutcome Ended(const Running& child, int status);
  std::chrono::steady_clock::time_point EnforceLimits();
  void Ask(Running& child);
  void StopAlongWith(Running& child);
  void TakeTerminalBack();
  void Sleep(double limit);

  int terminal_ = -1;  // a standard stream on the terminal, when the driver is in its foreground
  termios savedTerminal_{};
  const volatile sig_atomic_t& interrupted_;
  sig_atomic_t interruptSeen_;  // the flag as the last wait left it
  sigset_t awaited_{};          // SIGCHLD and the handled signals
  sigset_t childrenMask_{};  // the driver's mask from before, which the children get back
  int noInput_ = -1;
  std::vector<Running> running_;
  std::vector<Finished> reported_;  // finished, for the next Await
  int nextId_ = 1;
  ChildWatcher watcher_;
  // One child starts at a time; it needs its stack only until it execs.
  alignas(16) char stack_[64 * 1024];
};

// Stops whatever the notes in `folder` lead to that still runs and works in `tournamentDir`:
// each noted child's process group, the child checked to be that same one by its start time,
// and the members that started after it. SIGTERM first, SIGKILL after the grace. Only notes of
// the user's own that nobody else can write are read, in a real folder of the user's.
struct LeftBehind {
  std::vector<std::string> stopped;     // the names of the programs stopped
  std::vector<std::string> passedOver;  // a sentence for each note or process left alone
};
LeftBehind StopNotedChildren(const std::string& folder, const std::string& tournamentDir);

}  // namespace runzelka
