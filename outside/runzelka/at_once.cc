#include "outside/runzelka/at_once.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "outside/runzelka/ahead.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/schedule.h"
#include "outside/runzelka/status.h"
#include "outside/runzelka/steps.h"
#include "outside/runzelka/text.h"

namespace runzelka {

const std::string kWorkDir = "runzelka.work";
const std::string kLogDir = "runzelka.log";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A battle quicker than this is not worth fighting ahead: laying out its folder and taking it
// in cost about as much as the battle, and starting programs does not go faster side by side.
// Such battles are fought at their turn, in the tournament's folder, until battles get slower.
constexpr double kQuickBattleSeconds = 0.02;
// Guesses cost the machine time that zelka's runs and the sure battles would use; they pay only
// for battles a few times slower than that.
constexpr double kGuessedBattleSeconds = 0.04;
// A guess on a tally less likely than this is not worth its job: in practice a tally that needs
// a result naming neither army, once the battle program has shown it seldom writes one.
constexpr double kLeastLikelyGuess = 0.01;
// How much the latest battle counts in the typical time of a battle.
constexpr double kLatestBattleWeight = 0.25;
// How often the live status on a terminal is drawn anew.
constexpr double kStatusSeconds = 0.5;
const std::vector<std::string> kStateFiles = {"trun.bat", "batstat.dat", "tround.dat",
                                              "tconf.dat"};
// What the plan needs of a result is its first item, which names an army of at most 12
// characters; a battle program may leave a results.dat of any size, so only its head is read. A
// first item that runs on past the head names no army for zelka either, unless the head is mostly
// bytes zelka passes over (blanks, NULs, line feeds): then the plan may foresee that battle wrong,
// which costs the battles fought ahead after it, never a wrong result, since a battle ahead is
// taken in only on the tournament's exact files.
constexpr std::size_t kResultHeadBytes = 65536;

struct AtOnce {
  AtOnce(Session& played, Children& running) : session(played), children(running) {}
  Session& session;
  Children& children;
  AheadBook battles;
  std::set<std::string> unforeseeable;  // keys of battles that cannot be fought ahead
  std::optional<Anchor> anchor;
  std::vector<PlannedBattle> ready;  // inputs known, not started, in turn order
  int folders = 0;
  std::optional<int> foreground;  // the zelka run or the battle fought in the tournament's folder
  std::optional<ChildOutcome> foregroundOutcome;
  int fromAhead = 0;
  int atTurn = 0;
  std::vector<std::string> discarded;  // folders and logs of battles done with, to remove
  int fought = 0;      // every battle started, at its turn or ahead
  int thrownAway = 0;  // fought ahead and never taken in
  CreditsSeen seen;    // whom the results so far credited, for the odds of the guesses
  std::optional<double> typicalBattleSeconds;  // none until a battle has ended
  // The step during which a battle's folder could not be laid out, the disk full most likely:
  // until the next one nothing more is laid out ahead, and the battles are fought at their turn.
  std::optional<int> pausedAtStep;
  bool pauseTold = false;  // the person knows of the pause; told again once it has ended
  LiveStatus status{isatty(STDOUT_FILENO) != 0};
};

std::string Padded(int number, int width) {
  std::string text = std::to_string(number);
  return std::string(std::max<std::size_t>(text.size(), width) - text.size(), '0') + text;
}

std::string StepLog(int step, const char* what) {
  return kLogDir + "/step-" + Padded(step, 4) + "-" + what + ".log";
}

bool Succeeded(const ChildOutcome& outcome) {
  return outcome.kind == ChildOutcome::Kind::kExited && outcome.code == 0;
}

std::string BattleName(const Tournament& tournament, const PlannedBattle& battle) {
  return "round " + std::to_string(RoundOfStep(battle.turn, tournament.battlesPerRound)) +
         ", battle " + std::to_string(battle.battle) + " of " +
         std::to_string(tournament.battlesPerRound) + ": " + Printable(battle.south) + " vs " +
         Printable(battle.north);
}

std::string WinsText(float wins) {
  return std::isfinite(wins) && std::fabs(wins) < 1e9 ? std::to_string(std::lround(wins)) : "?";
}

// A guess is shown with the tally it was fought on, south's wins first.
std::string GuessMark(const PlannedBattle& battle) {
  if (battle.chance.sure) return "";
  return " (guess: tally " + WinsText(battle.southWins) + "-" + WinsText(battle.northWins) + ")";
}

std::map<std::string, std::string> ReadFiles(const std::string& folder,
                                             const std::vector<std::string>& names) {
  std::map<std::string, std::string> files;
  for (const auto& name : names)
    if (auto bytes = ReadWholeFile(folder + name)) files[name] = *bytes;
  return files;
}

int BattlesDone(const AtOnce& play) {
  const Tournament& tournament = play.session.tournament;
  int done = BattlesBeforeStep(play.anchor ? play.anchor->turn : tournament.step,
                               tournament.battlesPerRound);
  for (const auto& [id, battle] : play.battles.all())
    if (play.battles.Wanted(battle) && !battle.takenIn && battle.finished &&
        Succeeded(battle.outcome) && battle.plan.chance.sure)
      ++done;
  return done;
}

// ---------------------------------------------------------------------------------------------
// What the person sees: a live status on a terminal, else a plain line per event.

void DrawStatus(AtOnce& play) {
  if (!play.status.OnTerminal()) return;
  const Tournament& tournament = play.session.tournament;
  int total = std::max(0, tournament.armies - 1) * tournament.battlesPerRound;
  // Sure battles first, then the guesses, likeliest first.
  std::vector<const AheadBattle*> listed;
  for (const auto& [id, battle] : play.battles.all())
    if (!battle.finished && play.battles.Wanted(battle)) listed.push_back(&battle);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const AheadBattle* one, const AheadBattle* other) {
                     return FightsFirst(one->plan, other->plan);
                   });
  std::vector<std::string> running;
  auto now = Clock::now();
  for (const AheadBattle* battle : listed)
    running.push_back(BattleName(tournament, battle->plan) + GuessMark(battle->plan) + "  " +
                      Duration(std::chrono::duration<double>(now - battle->started).count()));
  play.status.Draw(std::min(BattlesDone(play), total), total, running);
}

// A line that stays: shown above the live status on a terminal.
void Say(AtOnce& play, const std::string& line) {
  play.status.Clear();
  std::cout << line << std::endl;
  DrawStatus(play);
}

void Note(AtOnce& play, const std::string& line) { play.status.Note(line); }

// ---------------------------------------------------------------------------------------------
// Battles ahead of their turn

bool AheadPays(const AtOnce& play) {
  return !play.typicalBattleSeconds || *play.typicalBattleSeconds >= kQuickBattleSeconds;
}

bool Paused(const AtOnce& play) { return play.pausedAtStep == play.session.tournament.step; }

bool GuessesPay(const AtOnce& play) {
  return play.session.tournament.settings.guesses &&
         (!play.typicalBattleSeconds || *play.typicalBattleSeconds >= kGuessedBattleSeconds);
}

void NoteBattleTime(AtOnce& play, double seconds) {
  double typical = play.typicalBattleSeconds.value_or(seconds);
  play.typicalBattleSeconds = typical + kLatestBattleWeight * (seconds - typical);
}

// A battle's folder and log go once the jobs are topped up: removing files takes long enough on
// some disks that the next battles would wait for it.
void Discard(AtOnce& play, const AheadBattle& battle) {
  play.discarded.push_back(battle.folder);
  play.discarded.push_back(battle.log);
}

void RemoveDiscarded(AtOnce& play) {
  std::error_code ignored;
  for (const auto& path : play.discarded) fs::remove_all(path, ignored);
  play.discarded.clear();
}

std::optional<KnownResult> Known(const AtOnce& play, const std::string& key) {
  const AheadBattle* wanted = play.battles.WantedFor(key);
  if (wanted == nullptr) return std::nullopt;
  const AheadBattle& battle = *wanted;
  KnownResult known;
  known.finished = battle.finished;
  known.resultText = battle.resultText;
  return known;
}

// A battle ahead that will not be taken in: stopped if it still runs, its folder removed once
// it has ended.
void ThrowAway(AtOnce& play, AheadBattle& battle, const std::string& why) {
  play.battles.Unwant(battle);
  if (!battle.finished) play.children.Stop(battle.child);
  ++play.thrownAway;
  Note(play, "Threw away " + BattleName(play.session.tournament, battle.plan) +
                 GuessMark(battle.plan) + ": " + why);
}

// A sure battle always. A guess only when its result may change who wins its round: one that
// would only close a round already won waits until it is sure, since nothing else waits for it,
// and on a busy machine its start slows the battles that count.
bool WorthStarting(const PlannedBattle& battle) {
  return battle.chance.sure ||
         (battle.chance.decides && battle.chance.likelihood >= kLeastLikelyGuess);
}

void Replan(AtOnce& play) {
  play.ready.clear();
  // Battles already under way go on; none are added.
  if (!AheadPays(play)) return;
  std::map<std::string, Chance> chances;
  if (play.anchor) {
    Plan plan = MakePlan(*play.anchor,
                         [&play](const std::string& key) { return Known(play, key); },
                         GuessesPay(play), OddsFrom(play.seen));
    chances = std::move(plan.chances);
    // While paused the plan only tells which battles ahead are still wanted.
    for (PlannedBattle& battle : plan.unknown)
      if (!Paused(play) && !play.unforeseeable.contains(battle.key) && WorthStarting(battle))
        play.ready.push_back(std::move(battle));
    std::stable_sort(play.ready.begin(), play.ready.end(), FightsFirst);
  }
  std::vector<int> done;
  for (auto& [id, battle] : play.battles.all()) {
    auto chance = chances.find(battle.plan.key);
    bool wanted = play.battles.Wanted(battle);
    if (chance != chances.end() && wanted) battle.plan.chance = chance->second;
    if (chance == chances.end() && wanted) {
      if (battle.takenIn) play.battles.Unwant(battle);
      else ThrowAway(play, battle, "its tally cannot come");
    }
    if (!play.battles.Wanted(battle) && battle.finished) {
      Discard(play, battle);
      done.push_back(id);
    }
  }
  for (int id : done) play.battles.Remove(id);
}

// A battle ahead is never needed: one whose folder cannot be laid out is fought at its turn,
// and the tournament goes on as long as its own files can be written.
void PauseAhead(AtOnce& play, const PlannedBattle& plan, const std::string& why) {
  const Tournament& tournament = play.session.tournament;
  play.pausedAtStep = tournament.step;
  std::string what = "The folder to fight " + BattleName(tournament, plan) + GuessMark(plan) +
                     " ahead could not be written (" + why + ")";
  if (play.pauseTold) {
    Note(play, what + "; still paused until the next step");
    return;
  }
  play.pauseTold = true;
  Say(play, what + ": guesses and battles ahead are paused until the next step, and battles are "
                   "fought at their turn meanwhile");
}

// Lays out the battle's folder: exactly the files it will find at its turn.
void StartAhead(AtOnce& play, const PlannedBattle& plan) {
  const Tournament& tournament = play.session.tournament;
  AheadBattle battle;
  battle.plan = plan;
  battle.inputs = plan.files;
  for (const auto& army : {plan.south, plan.north}) {
    auto bytes = ReadWholeFile(army);
    if (!bytes) {
      // The battle program will find no army at its turn either; let it fail there.
      play.unforeseeable.insert(plan.key);
      return;
    }
    battle.inputs[army] = *bytes;
  }
  // Named after this driver too: a battle outliving a killed driver cannot write into the
  // folders of the next one.
  std::string name = std::to_string(getpid()) + "-" + std::to_string(++play.folders);
  battle.folder = kWorkDir + "/" + name;
  battle.log = kLogDir + "/ahead-" + name + ".log";
  try {
    if (mkdir(battle.folder.c_str(), 0777) != 0)
      throw FileError("cannot create " + battle.folder + ": " + std::strerror(errno));
    // A plain write: the folder is the driver's own, and one cut off is never taken in.
    for (const auto& [file, bytes] : battle.inputs) WriteNewFile(battle.folder + "/" + file, bytes);
  } catch (const FileError& error) {
    std::error_code ignored;
    fs::remove_all(battle.folder, ignored);
    PauseAhead(play, plan, error.what());
    return;
  }
  if (play.pauseTold) {
    play.pauseTold = false;
    Say(play, "Battles are fought ahead again, guesses too");
  }
  ChildStart start = BattleStart(tournament, plan.words);
  start.directory = battle.folder;
  start.output = battle.log;
  battle.started = Clock::now();
  battle.child = play.children.Start(start);
  ++play.fought;
  Note(play, "Fighting " + BattleName(tournament, plan) + GuessMark(plan));
  play.battles.Add(std::move(battle));
}

int BattlesRunning(const AtOnce& play) {
  int running = play.foreground && play.foregroundOutcome == std::nullopt &&
                play.session.tournament.phase == Phase::kBattle;
  for (const auto& [id, battle] : play.battles.all())
    if (!battle.finished) ++running;
  return running;
}

// A sure battle never waits for a guess: the guesses that come last give their jobs up.
void MakeRoomForSureBattles(AtOnce& play) {
  auto sureWaiting = std::count_if(play.ready.begin(), play.ready.end(),
                                   [](const PlannedBattle& battle) { return battle.chance.sure; });
  int leaving = 0;  // stopped, about to free their jobs
  for (const auto& [id, battle] : play.battles.all())
    if (!battle.finished && !play.battles.Wanted(battle)) ++leaving;
  long missing =
      sureWaiting - (play.session.tournament.settings.jobs - BattlesRunning(play)) - leaving;
  for (; missing > 0; --missing) {
    AheadBattle* last = nullptr;
    for (auto& [id, battle] : play.battles.all())
      if (!battle.finished && play.battles.Wanted(battle) && !battle.plan.chance.sure &&
          (last == nullptr || FightsFirst(last->plan, battle.plan)))
        last = &battle;
    if (last == nullptr) return;
    ThrowAway(play, *last, "a sure battle needed its job");
  }
}

void TopUp(AtOnce& play) {
  MakeRoomForSureBattles(play);
  const Tournament& tournament = play.session.tournament;
  // A launcher such as srun hands a battle's slot back to its cluster only a while after the
  // battle ends; slots left to the sure battles keep them from queueing behind guesses there.
  int kept = tournament.settings.launcher.empty() ? 0 : std::max(1, tournament.settings.jobs / 4);
  int guessJobs = tournament.settings.jobs - kept;
  std::size_t next = 0;
  while (!Paused(play) && next < play.ready.size() &&
         BattlesRunning(play) <
             (play.ready[next].chance.sure ? tournament.settings.jobs : guessJobs))
    StartAhead(play, play.ready[next++]);
  if (Paused(play)) play.ready.clear();
  else play.ready.erase(play.ready.begin(), play.ready.begin() + static_cast<std::ptrdiff_t>(next));
}

std::string ResultPath(const AheadBattle& battle) { return battle.folder + "/results.dat"; }

void BattleEnded(AtOnce& play, AheadBattle& battle, const ChildOutcome& outcome) {
  const Tournament& tournament = play.session.tournament;
  battle.finished = true;
  battle.outcome = outcome;
  battle.seconds = std::chrono::duration<double>(Clock::now() - battle.started).count();
  auto head = ReadFileHead(ResultPath(battle), kResultHeadBytes);
  battle.leftResult = head.has_value();
  if (Succeeded(outcome) && head) {
    battle.resultText = ResultText(*head);
    NoteBattleTime(play, battle.seconds);
    if (battle.resultText)
      CountCredit(play.seen, *battle.resultText, battle.plan.south, battle.plan.north);
  }
  if (!play.battles.Wanted(battle)) return;
  std::string what = BattleName(tournament, battle.plan) + GuessMark(battle.plan);
  if (Succeeded(outcome) && battle.leftResult) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", battle.seconds);
    Note(play, "Fought " + what + " in " + seconds + " s");
  } else if (!battle.plan.chance.sure) {
    Note(play, "The battle of " + what + " failed (" +
                   (Succeeded(outcome) ? std::string("no results.dat") : Describe(outcome)) +
                   "); it stops the tournament only if its tally comes");
  } else {
    Say(play, "The battle of " + what + " failed (" +
                  FailureCause(outcome, battle.leftResult) +
                  (MayRetry(play.session, outcome, 0)
                       ? "); it is fought again at its turn"
                       : "); the tournament stops when it gets there"));
  }
}

// Waits for what the children do, at most `maxSeconds`, and keeps the battles going.
void Pump(AtOnce& play, double maxSeconds) {
  TopUp(play);
  DrawStatus(play);
  double wait = play.status.OnTerminal() ? std::min(maxSeconds, kStatusSeconds) : maxSeconds;
  bool replan = false;
  for (const Finished& done : play.children.Await(wait)) {
    if (play.foreground && done.id == *play.foreground) {
      play.foregroundOutcome = done.outcome;
      continue;
    }
    AheadBattle* battle = play.battles.Find(done.id);
    if (battle == nullptr) continue;
    BattleEnded(play, *battle, done.outcome);
    replan = true;
  }
  if (replan) Replan(play);
  TopUp(play);
  RemoveDiscarded(play);
}

// Runs a program in the tournament's folder while the battles ahead go on.
ChildOutcome RunForeground(AtOnce& play, ChildStart start) {
  play.foregroundOutcome.reset();
  play.foreground = play.children.Start(start);
  while (!play.foregroundOutcome) {
    // A battle fought at its turn stops at Ctrl-C like every other; zelka's run is short and
    // is let end, so that nothing needs to be rolled back.
    if (interruptRequested && play.session.tournament.phase == Phase::kBattle)
      play.children.Stop(*play.foreground);
    Pump(play, 3600);
  }
  play.foreground.reset();
  return *play.foregroundOutcome;
}

// ---------------------------------------------------------------------------------------------
// The tournament's own steps

void ReadAnchorNow(AtOnce& play) {
  if (!AheadPays(play)) {
    play.anchor.reset();
    play.ready.clear();
    return;
  }
  std::vector<std::string> names = kStateFiles;
  names.push_back("warlist.dat");
  play.anchor = ReadAnchor(ReadFiles("", names), play.session.tournament.step);
  Replan(play);
}

// What a program run in the tournament's folder shows goes to its log, where the person would not
// look first: a stop for its failure ends with the last line it showed, or says why there is none.
// On a full disk a program's complaint is lost with the log it wrote it to; the disk may have room
// again by the time the driver looks.
Stop WithWhatItShowed(Stop stop, const std::string& program, const std::string& log) {
  if (stop.status != kExitFailed) return stop;
  std::vector<std::string> lines = SplitOn(ReadWholeFile(log).value_or(""), '\n');
  if (!lines.empty()) {
    stop.message += "; what " + program + " showed last, in " + log + ": " +
                    Trimmed(Printable(lines.back()));
    return stop;
  }
  try {
    AppendToLog(log, "runzelka: " + program + " showed nothing\n");
    stop.message += "; " + program + " showed nothing in " + log;
  } catch (const FileError& error) {
    stop.message += "; nothing " + program + " showed was kept: " + error.what();
  }
  return stop;
}

void RunZelkaStep(AtOnce& play) {
  Tournament& tournament = play.session.tournament;
  ChildStart start;
  start.argv = {tournament.settings.zelka};
  if (tournament.step > 1) start.argv.push_back("continue");
  start.settings = {"ZELKA_NO_PAUSE=1"};
  start.output = StepLog(tournament.step, "zelka");
  ChildOutcome outcome = RunForeground(play, start);
  play.status.Clear();
  try {
    AfterZelkaRun(play.session, outcome);
  } catch (const Stop& stop) {
    throw WithWhatItShowed(stop, "zelka", start.output);
  }
  if (tournament.phase == Phase::kBattle) ReadAnchorNow(play);
}

// A failed attempt's log is kept beside the one of the attempt after it.
std::string FailedAttemptLog(int step, int retry) {
  return StepLog(step, ("battle-try" + std::to_string(retry)).c_str());
}

// `retried`: the failed attempts before, fought ahead.
void FightAtItsTurn(AtOnce& play, const std::vector<std::string>& words, int retried = 0) {
  Tournament& tournament = play.session.tournament;
  Note(play, "Fighting at its turn: step " + std::to_string(tournament.step));
  ChildStart start = BattleStart(tournament, words);
  start.output = StepLog(tournament.step, "battle");
  auto started = Clock::now();
  try {
    FightWithRetries(
        play.session, retried,
        [&play, &start, &started] {
          started = Clock::now();
          ++play.fought;
          ChildOutcome outcome = RunForeground(play, start);
          if (interruptRequested) throw Interrupted(play.session);
          return outcome;
        },
        [&play, &start, &tournament](int retry, const std::string& line) {
          std::error_code ignored;
          fs::rename(start.output, FailedAttemptLog(tournament.step, retry), ignored);
          Say(play, line);
        });
  } catch (const Stop& stop) {
    throw WithWhatItShowed(stop, "the battle program", start.output);
  }
  NoteBattleTime(play, std::chrono::duration<double>(Clock::now() - started).count());
  ++play.atTurn;
}

// The battle ahead is taken in only if the tournament holds exactly what its folder held, and
// the battle changed none of it. `state` holds the tournament's state files as just read.
bool HoldsWhatItFound(const AheadBattle& battle, const std::map<std::string, std::string>& state) {
  for (const auto& [name, bytes] : battle.inputs) {
    auto read = state.find(name);
    if (read != state.end() ? read->second != bytes : !HoldsExactly(name, bytes)) return false;
    // Compared a piece at a time: the battle may have left any file large.
    if (!HoldsExactly(battle.folder + "/" + name, bytes)) return false;
  }
  return true;
}

// Takes in the due battle fought ahead, which found what the tournament holds; one that failed
// is fought again at its turn, in the tournament's folder, while the jobs go on ahead.
void TakeIn(AtOnce& play, AheadBattle& battle, const std::vector<std::string>& words) {
  Session& session = play.session;
  Tournament& tournament = session.tournament;
  std::string log = StepLog(tournament.step, "battle");
  RenameFile(battle.log, log);
  bool failed = !Succeeded(battle.outcome) || !battle.leftResult;
  if (failed && MayRetry(session, battle.outcome, 0)) {
    RenameFile(log, FailedAttemptLog(tournament.step, 1));
    Say(play, NoteRetry(session, FailureCause(battle.outcome, battle.leftResult), 1));
    // Not started ahead once more while it is fought here.
    play.unforeseeable.insert(battle.plan.key);
    Discard(play, battle);
    play.battles.Remove(battle.child);
    FightAtItsTurn(play, words, 1);
    return;
  }
  if (failed) {
    RemoveFile("results.dat");
    if (battle.leftResult) ReplaceFileWithCopy("results.dat", ResultPath(battle));
    if (auto failure = BattleFailure(session, battle.outcome, battle.leftResult))
      throw Stop{failure->status, failure->message + ". What it showed is in " + log};
  }
  // Copied, not moved: the result counted is then a file the driver made, which nothing the
  // battle left behind can still write. A piece at a time, whatever its size.
  ReplaceFileWithCopy("results.dat", ResultPath(battle));
  play.discarded.push_back(battle.folder);
  Note(play, "Step " + std::to_string(tournament.step) + ": took in " +
                 BattleName(tournament, battle.plan) + ", fought ahead");
  battle.takenIn = true;
  ++play.fromAhead;
}

// The step's battle: its result taken in from ahead when the folder it was fought in held
// exactly the tournament's files, else fought at its turn.
void TakeInDueBattle(AtOnce& play) {
  Session& session = play.session;
  Tournament& tournament = session.tournament;
  auto words = ReadBattleCommand();
  if (!words) {
    Note(play, "Step " + std::to_string(tournament.step) + ": round " +
                   std::to_string(RoundOfStep(tournament.step, tournament.battlesPerRound)) +
                   " is decided");
    MarkFought(session);
    return;
  }
  if (!play.anchor) ReadAnchorNow(play);
  // With nothing fought or waiting ahead, no folder can hold this battle: no files to compare.
  if (!play.battles.AnyToTakeIn() && play.ready.empty()) {
    FightAtItsTurn(play, *words);
    MarkFought(session);
    return;
  }
  const auto state = ReadFiles("", kStateFiles);
  std::string key = BattleKey(state);
  auto due = [&play, &key]() {
    AheadBattle* battle = play.battles.WantedFor(key);
    return battle != nullptr && !battle->takenIn ? battle : nullptr;
  };
  auto waitingToStart = [&play, &key]() {
    return std::any_of(play.ready.begin(), play.ready.end(),
                       [&key](const PlannedBattle& battle) { return battle.key == key; });
  };
  // The due battle comes first in the plan, so it starts as soon as a job is free.
  while ((due() && !due()->finished) || (!due() && AheadPays(play) && waitingToStart())) {
    if (interruptRequested) throw Interrupted(session);
    Pump(play, 3600);
  }
  AheadBattle* battle = due();
  if (battle && HoldsWhatItFound(*battle, state)) {
    TakeIn(play, *battle, *words);
  } else {
    if (battle) {
      ThrowAway(play, *battle, "the tournament's files are not the ones it found");
      Discard(play, *battle);
      play.battles.Remove(battle->child);
    }
    FightAtItsTurn(play, *words);
  }
  MarkFought(session);
}

}  // namespace

void RemoveWorkFolders() {
  std::error_code ignored;
  fs::remove_all(kWorkDir, ignored);
}

void PlayAtOnce(Session& session, Children& children) {
  AtOnce play(session, children);
  // A new tournament's logs start afresh.
  std::error_code ignored;
  if (session.tournament.phase == Phase::kStart) fs::remove_all(kLogDir, ignored);
  UseOwnFolder(kWorkDir);
  UseOwnFolder(kLogDir);
  std::cout << "Up to " << session.tournament.settings.jobs
            << " battles at once; what zelka and the "
            << "battles show is in " << Printable(session.directory) << "/" << kLogDir << ".\n"
            << std::flush;
  try {
    PlayThrough(session, [&play] { RunZelkaStep(play); }, [&play] { TakeInDueBattle(play); });
  } catch (...) {
    play.status.Clear();
    play.children.StopAll();
    RemoveDiscarded(play);
    RemoveWorkFolders();
    throw;
  }
  play.status.Clear();
  for (auto& [id, battle] : play.battles.all())
    if (play.battles.Wanted(battle) && !battle.takenIn)
      ThrowAway(play, battle, "the tournament is over");
  play.children.StopAll();
  // Battles thrown away that were still being stopped take their logs with them too.
  for (auto& [id, battle] : play.battles.all())
    if (!battle.takenIn) Discard(play, battle);
  RemoveDiscarded(play);
  RemoveWorkFolders();
  std::cout << "Battles fought: " << play.fought << "; taken in: " << play.fromAhead + play.atTurn
            << " (" << play.fromAhead << " fought ahead, " << play.atTurn
            << " at their turn); thrown away: " << play.thrownAway << ".\n";
}

}  // namespace runzelka
