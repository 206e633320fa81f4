#pragma once
// Running zelka and the battle program: straight from an argument vector, never through a shell,
// each in a process group of its own, with the keyboard handed over while it runs.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace runzelka {

struct ChildOutcome {
  enum class Kind { kExited, kSignalled, kTimedOut, kNotStarted, kStopped };
  Kind kind = Kind::kNotStarted;
  int code = 0;        // exit status, signal number, or the errno of a failed start
};

// Must be called once before the first RunChild: takes note of the terminal, if the driver
// owns it, so that it can be given to each child and taken back, and readies the driver to
// learn at once when a child ends.
void PrepareForChildren();

// Runs `program` with `args` (its own name is put in front) and the driver's environment with
// `settings` (NAME=value) added, and waits for it. With `timeoutSeconds` above 0, a child still
// running after that long is killed together with everything it started. Once `stopWhenSet`
// (when given) is set, the child is stopped the same way and reported as kStopped.
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& settings, double timeoutSeconds,
                      const volatile sig_atomic_t* stopWhenSet = nullptr);

// Several children at once, each in a process group of its own, none holding the terminal:
// one loop waits on all of them.
struct ChildStart {
  std::vector<std::string> argv;      // the program first
  std::vector<std::string> settings;  // NAME=value added to the driver's environment
  std::string directory;              // where it runs; empty: the driver's own
  std::string output;                 // its standard output and error go to this file
  double timeoutSeconds = 0;          // above 0: stopped after that long
};

struct Running {
  int id = 0;
  pid_t pid = 0;
  std::chrono::steady_clock::time_point deadline;  // for the time limit, when there is one
  bool timed = false;
  bool stopping = false;  // asked to stop: the time limit, or no longer wanted
  bool timedOut = false;
  std::chrono::steady_clock::time_point killAt;  // when a stopping child gets SIGKILL
};

struct Finished {
  int id = 0;
  ChildOutcome outcome;
};

struct ChildSet {
  std::vector<Running> running;
  std::vector<Finished> unstarted;  // reported by the next AwaitChildren
  int nextId = 1;
};

// A stopped child gets SIGTERM to its process group first, so that a launcher can cancel what
// it started elsewhere, and SIGKILL after this long.
constexpr double kStopGraceSeconds = 3;

// Starts a child and gives its id; a child that cannot start is reported as finished by the
// next AwaitChildren.
int StartChild(ChildSet& set, const ChildStart& start);
// Waits until a child has finished, a handled signal came or `maxSeconds` are over, and gives
// the children that finished. Children past their time limit are stopped on the way.
std::vector<Finished> AwaitChildren(ChildSet& set, double maxSeconds);
// Asks one child to stop; it is reported finished as kStopped once it has gone.
void StopChild(ChildSet& set, int id);
// Stops every child and waits until all have gone.
void StopAllChildren(ChildSet& set);

// From now on every child with a time limit (a battle) is noted while it runs, by its pid and
// start time: told to a watcher process, which stops what still runs once the driver is gone
// however it ended, and written into `folder` (which must exist), a trail for the next run
// should the watcher have been killed too. A child without one (zelka) ends its step by itself
// and gets SIGTERM from the system with the driver's end. Call it once, in the tournament's
// folder.
void NoteChildrenIn(const std::string& folder);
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
