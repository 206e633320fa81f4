/*
 * Plays a tournament one program at a time in the current folder, which holds the tournament's
 * files. PlayThrough steps through tournament.phase: kStart prepares the files and begins run 1,
 * kZelka runs zelka, kBattle fights the battle that trun.bat asks for, and kFought begins the next
 * run. This goes on until AfterZelkaRun finds 1 in final.dat and sets kEnded. Every zelka run is
 * framed by BeginZelkaRun and AfterZelkaRun, which back up, restore and save through
 * session.durable, and every battle goes through FightWithRetries and BattleFailure.
 * interruptRequested, set from a signal, is checked between steps and becomes a Stop whose status
 * is 128 plus the signal.
 */
#include "outside/runzelka/play.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "outside/runzelka/at_once.h"
#include "outside/runzelka/bracket/page.h"
#include "outside/runzelka/bracket/reader.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/progress.h"
#include "outside/runzelka/steps.h"
#include "outside/runzelka/text.h"

namespace runzelka {

// Holds the signal's number rather than a yes or no, so Interrupted can turn it into the exit
// status; sig_atomic_t keeps a write from a signal handler whole.
volatile sig_atomic_t interruptRequested = 0;

namespace {

// lstat does not follow links, so a dangling symlink still counts as present.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The armies are the roster's lines up to the first one without "."; the battles per round
// are the second number of tconf.dat, whole as the countdown counts them.
void CountTournament(Tournament& tournament) {
  // A missing warlist.dat is read as empty and gives 0 armies.
  auto roster = ReadWholeFile("warlist.dat");
  tournament.armies = 0;
  for (const auto& line : CrLfLines(roster.value_or(""))) {
    if (line.find('.') == std::string::npos) break;
    ++tournament.armies;
  }
  // Line index 1 of tconf.dat; floor and clamp turn e.g. 3.7 into 3 and bring negative or huge
  // values into 0..1e6 before the int cast, which would be undefined outside the int range.
  double battles = std::floor(NumberOnLine(ReadWholeFile("tconf.dat"), 1));
  tournament.battlesPerRound = static_cast<int>(std::clamp(battles, 0.0, 1e6));
  int armies = tournament.armies, perRound = tournament.battlesPerRound;
  tournament.total = RunsOfZelka(armies, perRound);
  // With 0 armies the max shows 0 rounds rather than -1.
  std::cout << Count(armies, "army", "armies") << ", "
            << Count(perRound, "battle", "battles") << " per round: "
            << Count(std::max(0, armies - 1), "round", "rounds") << " in "
            << Count(tournament.total, "step", "steps") << "." << std::endl;
}

void RunZelka(Session& session, Children& children) {
  Tournament& tournament = session.tournament;
  ChildStart start;
  start.argv = {tournament.settings.zelka};
  // Every run after the first is told to continue the tournament it left.
  if (tournament.step > 1) start.argv.push_back("continue");
  if (tournament.settings.fast) start.settings.push_back("ZELKA_NO_PAUSE=1");
  start.takesTerminal = true;
  // Flushed so that the driver's lines come before zelka's output on the shared terminal.
  std::cout.flush();
  AfterZelkaRun(session, children.Run(start));
}

void RunBattle(Session& session, Children& children) {
  Tournament& tournament = session.tournament;
  auto fight = ReadBattleCommand();
  ShowProgress(session, fight);
  if (fight) {
    ChildStart start = BattleStart(tournament, *fight);
    start.takesTerminal = true;
    // retried starts at 0 because no attempt has failed before this one; each retry line is
    // printed to stdout.
    FightWithRetries(
        session, 0, [&children, &start] { return children.Run(start); },
        [](int, const std::string& line) { std::cout << line << std::endl; });
  }
  // A step without a battle still counts as fought, so PlayThrough goes on to the next zelka run.
  MarkFought(session);
}

}  // namespace

void DrawBracket(Session& session) {
  // The page reloads itself every few seconds, so redrawing it more often while rounds close
  // in quick succession is work nobody sees; the page of a tournament that ended is always drawn.
  auto& drawn = session.pageDrawn;
  auto now = std::chrono::steady_clock::now();
  bool ended = NumberOnLine(ReadWholeFile("final.dat"), 0) == 1;
  // pageDrawn is empty on the first call, so the first call always draws.
  if (drawn && now - *drawn < std::chrono::seconds(1) && !ended) return;
  drawn = now;
  try {
    WriteBracketPage(".");
  } catch (const FileError& error) {
    std::cout << "The bracket page was not drawn: " << error.what() << std::endl;
  }
}

std::string ResumeHint(const Session& session) {
  return "runzelka --resume " + ForShell(session.directory);
}

std::string StepText(const Tournament& tournament) {
  std::string text = "step " + std::to_string(tournament.step);
  if (tournament.total > 0) text += " of " + std::to_string(tournament.total);
  return text;
}

Stop Interrupted(const Session& session) {
  // 0 means no signal was recorded, e.g. when a child reported the break itself; that case is
  // taken as SIGINT and gives 130.
  int signal = interruptRequested ? interruptRequested : SIGINT;
  std::string by = signal == SIGINT    ? "Ctrl-C"
                   : signal == SIGTERM ? "SIGTERM"
                   : signal == SIGHUP  ? "SIGHUP"
                                       : "signal " + std::to_string(signal);
  // A shell's convention: 128 and the signal, 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP.
  return {128 + signal, "stopped by " + by + " at " + StepText(session.tournament) +
                            ". Go on with: " + ResumeHint(session)};
}

std::string FailureCause(const ChildOutcome& outcome, bool resultWritten) {
  // A clean exit without results.dat is the only case with a cause of its own: exit 0 with no file
  // gives "no results.dat", while exit 3 gives "exit status 3".
  if (outcome.kind == ChildOutcome::Kind::kExited && outcome.code == 0 && !resultWritten)
    return "no results.dat";
  return Describe(outcome);
}

// With retries 2, FightWithRetries calls this with retried 0 and then 1, and both may retry; with
// retried 2 it throws, so a battle is fought at most three times.
bool MayRetry(const Session& session, const ChildOutcome& outcome, int retried) {
  // A battle over its time limit would only take as long again; one stopped on purpose is not
  // a failure.
  return !interruptRequested && !IsBreak(outcome) &&
         outcome.kind != ChildOutcome::Kind::kTimedOut &&
         outcome.kind != ChildOutcome::Kind::kStopped &&
         retried < session.tournament.settings.retries;
}

std::string NoteRetry(const Session& session, const std::string& cause, int retry) {
  const Tournament& tournament = session.tournament;
  std::string line = "The battle of " + StepText(tournament) + " failed (" + cause +
                     "); fighting it again, retry " + std::to_string(retry) + " of " +
                     std::to_string(tournament.settings.retries) + ".";
  // Kept apart from the battles' own logs, which a retry writes over.
  UseOwnFolder(kLogDir);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The retry's UTC time goes in front of the line; the format yields 24 characters, which fit in
  // the 32-byte buffer.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC ", &utc);
  AppendToLog(kLogDir + "/retries.log", stamp + line + "\n");
  return line;
}

bool IsBreak(const ChildOutcome& outcome) {
  // A child exiting with 130 counts as Ctrl-C, just like one killed by SIGINT; a child killed by
  // SIGTERM is not a break.
  return (outcome.kind == ChildOutcome::Kind::kExited && outcome.code == kExitInterrupted) ||
         (outcome.kind == ChildOutcome::Kind::kSignalled && outcome.code == SIGINT);
}

std::string Describe(const ChildOutcome& outcome) {
  switch (outcome.kind) {
    case ChildOutcome::Kind::kExited:
      return "exit status " + std::to_string(outcome.code);
    case ChildOutcome::Kind::kSignalled:
      return "killed by signal " + std::to_string(outcome.code) + ", " + strsignal(outcome.code);
    case ChildOutcome::Kind::kTimedOut:
      return "stopped after the time limit";
    case ChildOutcome::Kind::kNotStarted:
      return "could not be started: " + std::string(std::strerror(outcome.code));
    case ChildOutcome::Kind::kStopped:
      return "stopped";
  }
  // Reached only with a kind outside the five cases.
  return "";
}

void PrepareNewTournament(const Session& session) {
  std::cout << "A new tournament starts in " << Printable(session.directory) << ".\n";
  // Removed so that AfterZelkaRun does not take the earlier tournament's end mark for this one's.
  if (Exists("final.dat")) {
    RemoveFile("final.dat");
    std::cout << "Removed final.dat, the end mark of an earlier tournament.\n";
  }
  // Whole or missing after a power cut: a new start keeps what it finds.
  auto create = [&session](const std::string& name, const std::string& bytes) {
    // With flushing on, the files are written durably, matching what --flush full promises.
    if (session.tournament.settings.flush) ReplaceFileDurably(name, bytes);
    else ReplaceFile(name, bytes);
  };
  if (!Exists("tconf.dat")) {
    create("tconf.dat", " 1 \r\n 3 \r\n");
    std::cout << "tconf.dat was missing: created it with video mode 1 and 3 battles per round.\n";
  }
  if (!Exists("batstat.dat")) {
    create("batstat.dat", " 0 \r\n 0 \r\n");
    std::cout << "batstat.dat was missing: created it with 0 and 0.\n";
  }
  std::cout.flush();
}

// Every run of zelka starts from a complete backup of the files, named in the record only once it
// is whole, so that a run cut off anywhere can be rolled back; Durable makes it a checkpoint when
// one is due.
void BeginZelkaRun(Session& session, int step) {
  Tournament& tournament = session.tournament;
  // Step 1 is never refused. A later step beyond total means zelka used every counted run without
  // writing 1 to final.dat; with total 0, every step after the first is refused.
  if (step > 1 && step > tournament.total)
    throw Stop{kExitFailed,
               "zelka has not ended the tournament in the " + std::to_string(tournament.total) +
                   " steps that " + Count(tournament.armies, "army", "armies") + " with " +
                   Count(tournament.battlesPerRound, "battle", "battles") +
                   " per round take; stopped with every file as it is"};
  session.durable.BeginZelkaRun(tournament, step);
}

void AfterZelkaRun(Session& session, const ChildOutcome& outcome) {
  Tournament& tournament = session.tournament;
  // A run stopped by a signal to the driver may be cut off anywhere; one that ended is kept.
  if (IsBreak(outcome) || outcome.kind == ChildOutcome::Kind::kStopped) {
    // The files go back to the backup taken before this run, because the run may have been cut off
    // mid-write.
    session.durable.Restore(tournament);
    throw Interrupted(session);
  }
  // Any other failure leaves zelka's files untouched, and the resume hint rolls the step back.
  if (outcome.kind != ChildOutcome::Kind::kExited || outcome.code != 0)
    throw Stop{kExitFailed,
               "zelka failed at " + StepText(tournament) + " (" + Describe(outcome) +
                   "). Every file is left as zelka left it; once the cause is mended, " +
                   ResumeHint(session) + " rolls the step back and runs it again"};
  // The tournament is counted once, after the first run; those counts also set the limit that
  // BeginZelkaRun checks.
  if (tournament.step == 1) CountTournament(tournament);
  bool ended = NumberOnLine(ReadWholeFile("final.dat"), 0) == 1;
  tournament.phase = ended ? Phase::kEnded : Phase::kBattle;
  // Not flushed: the record holds a digest of zelka's files, and a resume that finds them
  // otherwise goes back to the checkpoint. The end is flushed, for it is announced.
  if (ended) session.durable.FlushEverything(tournament);
  session.durable.Save(tournament, ended);
  // The bracket is drawn after run 1 and whenever trun.bat holds exactly the bytes of a file that
  // starts no battle.
  if (tournament.step == 1 || ReadWholeFile(kBattleFile) == NoBattleFileBytes())
    DrawBracket(session);
}

std::optional<std::vector<std::string>> ReadBattleCommand() {
  auto bytes = ReadWholeFile(kBattleFile);
  // A missing trun.bat stops the play before anything is run.
  if (!bytes) throw Stop{kExitFailed, "zelka left no trun.bat; nothing was run"};
  BattleFile file = ReadBattleFile(*bytes);
  switch (file.kind) {
    case BattleFile::Kind::kBattle:
      return file.words;
    case BattleFile::Kind::kNoBattle:
      return std::nullopt;
    case BattleFile::Kind::kMalformed:
      throw Stop{kExitFailed,
                 "trun.bat is not the two lines zelka writes (\"@echo off\" and a battle); "
                 "nothing was run"};
    case BattleFile::Kind::kOther:
      // kOther leaves the switch for the final throw, which quotes the line through Printable.
      break;
  }
  throw Stop{kExitFailed, "trun.bat asks for \"" + Printable(file.line) +
                              "\", which is neither \"echo off\" nor a vantrel battle; "
                              "nothing was run"};
}

std::optional<Stop> BattleFailure(const Session& session, const ChildOutcome& outcome,
                                  bool resultWritten) {
  const Tournament& tournament = session.tournament;
  // The break is checked first, so a battle stopped by a signal reports the stop rather than a
  // failure.
  if (IsBreak(outcome) || interruptRequested) return Interrupted(session);
  std::string again = ". No battle was counted; " + ResumeHint(session) + " fights it again";
  if (outcome.kind == ChildOutcome::Kind::kTimedOut)
    return Stop{kExitFailed, "the battle of " + StepText(tournament) + " ran longer than " +
                                 SecondsText(tournament.settings.battleTimeout) +
                                 " seconds and was stopped" + again};
  if (outcome.kind != ChildOutcome::Kind::kExited || outcome.code != 0)
    return Stop{kExitFailed, "the battle program failed at " + StepText(tournament) + " (" +
                                 Describe(outcome) + ")" + again};
  // Checked last: only a clean exit that wrote no results.dat reaches this.
  if (!resultWritten)
    return Stop{kExitFailed,
                "the battle program left no results.dat at " + StepText(tournament) + again};
  return std::nullopt;
}

std::vector<std::string> BattleWords(const Tournament& tournament,
                                     const std::vector<std::string>& battleArgs) {
  // The launcher comes first, e.g. {"/usr/bin/srun", "--quiet", "-n1"} with battle "/x/vantrel"
  // and words {"a", "b"} gives "/usr/bin/srun --quiet -n1 /x/vantrel a b"; with no launcher, the
  // battle program is the first word.
  std::vector<std::string> words = tournament.settings.launcher;
  words.push_back(tournament.settings.battle);
  words.insert(words.end(), battleArgs.begin(), battleArgs.end());
  return words;
}

ChildStart BattleStart(const Tournament& tournament,
                           const std::vector<std::string>& battleArgs) {
  ChildStart start;
  start.argv = BattleWords(tournament, battleArgs);
  if (tournament.settings.fast) start.settings.push_back("VANTREL_FAST=1");
  start.timeoutSeconds = tournament.settings.battleTimeout;
  return start;
}

void FightWithRetries(Session& session, int retried, const std::function<ChildOutcome()>& fight,
                      const std::function<void(int retry, const std::string& line)>& retrying) {
  for (;; ++retried) {
    // Only a result this battle writes may be counted.
    RemoveFile("results.dat");
    ChildOutcome outcome = fight();
    // Looked up after the fight: removing the file first means its presence can only come from
    // this attempt.
    bool written = Exists("results.dat");
    auto failure = BattleFailure(session, outcome, written);
    if (!failure) return;
    // The Stop of the last failed attempt is thrown, carrying that attempt's cause.
    if (!MayRetry(session, outcome, retried)) throw *failure;
    retrying(retried + 1, NoteRetry(session, FailureCause(outcome, written), retried + 1));
  }
}

void MarkFought(Session& session) {
  session.tournament.phase = Phase::kFought;
  // Only the pace is advanced here; the estimate of time left divides by stepsDone.
  ++session.pace.stepsDone;
}

void StopIfInterrupted(Session& session) {
  // Checked only between steps, so a step under way finishes or fails on its own before this stops
  // the play.
  if (!interruptRequested) return;
  session.durable.FlushEverything(session.tournament);
  session.durable.Save(session.tournament, true);
  throw Interrupted(session);
}

void PlayThrough(Session& session, const std::function<void()>& runZelka,
                 const std::function<void()>& fightBattle) {
  Tournament& tournament = session.tournament;
  // kEnded never reaches the switch, because the loop condition ends first; its case only
  // completes the switch.
  while (tournament.phase != Phase::kEnded) {
    StopIfInterrupted(session);
    switch (tournament.phase) {
      case Phase::kStart:
        PrepareNewTournament(session);
        BeginZelkaRun(session, 1);
        break;
      case Phase::kZelka:
        runZelka();
        break;
      case Phase::kBattle:
        fightBattle();
        break;
      case Phase::kFought:
        BeginZelkaRun(session, tournament.step + 1);
        break;
      case Phase::kEnded:
        break;
    }
  }
}

void PlayOneAtATime(Session& session, Children& children) {
  // Both steps run one program at a time through the same Children.
  PlayThrough(session, [&] { RunZelka(session, children); },
              [&] { RunBattle(session, children); });
}

}  // namespace runzelka
