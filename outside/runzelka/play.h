#pragma once
// Playing a tournament: the start, every run of zelka and every battle, in the tournament's
// own folder, one after another.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/children.h"
#include "outside/runzelka/durable.h"
#include "outside/runzelka/options.h"
#include "outside/runzelka/record.h"

namespace runzelka {

// The signal that asked the driver to stop (SIGINT, SIGTERM, SIGHUP), or 0.
extern volatile sig_atomic_t interruptRequested;

// Time per step so far in this session, for the estimate of the time left.
struct Pace {
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  int stepsDone = 0;
};

struct Session {
  Session(Disk& disk, Clock& clock) : durable(disk, clock) {}
  Durable durable;
  Tournament tournament;
  std::string directory;  // absolute, for the messages
  Pace pace;
  // When bracket.html was last drawn.
  std::optional<std::chrono::steady_clock::time_point> pageDrawn;
};

std::string ResumeHint(const Session& session);
std::string StepText(const Tournament& tournament);
Stop Interrupted(const Session& session);
bool IsBreak(const ChildOutcome& outcome);
std::string Describe(const ChildOutcome& outcome);

// Why a battle failed, in a few words.
std::string FailureCause(const ChildOutcome& outcome, bool resultWritten);
// Whether a battle that failed after `retried` retries is fought again.
bool MayRetry(const Session& session, const ChildOutcome& outcome, int retried);
// Logs retry number `retry` of the step's battle with its cause in runzelka.log/retries.log and
// gives the line to show.
std::string NoteRetry(const Session& session, const std::string& cause, int retry);

// The page follows the tournament at its start, at every round's close, at every resume and at
// its end. It is only a picture: a page that cannot be written does not stop the tournament.
void DrawBracket(Session& session);

// Creates tconf.dat and batstat.dat when missing and removes an old final.dat.
void PrepareNewTournament(const Session& session);
// Backs the files up and marks zelka run `step` as begun in the record.
void BeginZelkaRun(Session& session, int step);
// What a finished zelka run leaves: the record moves on to its battle, or to the end.
void AfterZelkaRun(Session& session, const ChildOutcome& outcome);
// The words of the battle program, or nothing when trun.bat starts no battle. trun.bat's words
// come from the army files' names, so it is read, never handed to a shell.
std::optional<std::vector<std::string>> ReadBattleCommand();
// Why a battle's outcome stops the tournament, or nothing when it left a result.
std::optional<Stop> BattleFailure(const Session& session, const ChildOutcome& outcome,
                                  bool resultWritten);
// The battle program and the launcher's words before it.
std::vector<std::string> BattleWords(const Tournament& tournament,
                                     const std::vector<std::string>& battleArgs);
// A battle with its words, settings and time limit, wherever it is fought.
ChildStart BattleStart(const Tournament& tournament,
                           const std::vector<std::string>& battleArgs);
// Fights the step's battle at its turn, in the tournament's folder, by `fight`, and again while
// it fails and retries are left; `retried`: the attempts that failed before. `retrying` hears of
// each retry before it starts, with the line that tells it. Throws the Stop of a battle that
// fails for good or of a stop asked for.
void FightWithRetries(Session& session, int retried, const std::function<ChildOutcome()>& fight,
                      const std::function<void(int retry, const std::string& line)>& retrying);

// The battle of the step is over and its result in place. The record is not written: the next
// zelka run's backup follows at once, and until then the record's "battle" only means the
// battle is fought once more.
void MarkFought(Session& session);
// Ends the play after Ctrl-C, with the record as far as the tournament got.
void StopIfInterrupted(Session& session);

// Plays the tournament to its end: the start, then zelka runs and battles, each by the given
// step, until final.dat holds 1.
void PlayThrough(Session& session, const std::function<void()>& runZelka,
                 const std::function<void()>& fightBattle);
// Plays the tournament to its end, one program at a time, each holding the terminal.
void PlayOneAtATime(Session& session, Children& children);

}  // namespace runzelka
