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

#include "outside/runzelka/files.h"
#include "outside/runzelka/schedule.h"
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
constexpr int kStatusBattlesShown = 16;
const std::vector<std::string> kStateFiles = {"trun.bat", "batstat.dat", "tround.dat",
                                              "tconf.dat"};

struct AheadBattle {
  PlannedBattle plan;
  std::string folder;
  std::string log;
  std::map<std::string, std::string> inputs;  // every file put into the folder
  int child = 0;
  bool finished = false;
  bool wanted = true;  // false once the plan no longer leads to it
  bool takenIn = false;  // its result is the tournament's; the plan still needs it until zelka
                         // has moved on
  ChildOutcome outcome;
  std::optional<std::string> results;  // what it left in results.dat
  // The first item of its results.dat when it ended well and zelka can read one.
  std::optional<std::string> resultText;
  Clock::time_point started;
  double seconds = 0;
};

struct AtOnce {
  AtOnce(Session& played, Children& running) : session(played), children(running) {}
  Session& session;
  Children& children;
  std::map<int, AheadBattle> battles;  // by child id
  std::map<std::string, int> wantedByKey;  // the battles the plan still leads to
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
  // What the person sees.
  bool terminal = false;
  int statusLines = 0;
  Clock::time_point since = Clock::now();
  int doneAtStart = -1;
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

int RoundOf(const Tournament& tournament, int turn) {
  return (turn - 1) / (tournament.battlesPerRound + 1) + 1;
}

std::string BattleName(const Tournament& tournament, const PlannedBattle& battle) {
  return "round " + std::to_string(RoundOf(tournament, battle.turn)) + ", battle " +
         std::to_string(battle.battle) + " of " + std::to_string(tournament.battlesPerRound) +
         ": " + Printable(battle.south) + " vs " + Printable(battle.north);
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

// Battles fought before the run of zelka `turn`: whole rounds, then the round's earlier ones.
int BattlesBefore(const Tournament& tournament, int turn) {
  int runsPerRound = tournament.battlesPerRound + 1;
  return (turn - 1) / runsPerRound * tournament.battlesPerRound + (turn - 1) % runsPerRound;
}

int BattlesDone(const AtOnce& play) {
  const Tournament& tournament = play.session.tournament;
  int done = BattlesBefore(tournament, play.anchor ? play.anchor->turn : tournament.step);
  for (const auto& [id, battle] : play.battles)
    if (battle.wanted && !battle.takenIn && battle.finished && Succeeded(battle.outcome) &&
        battle.plan.chance.sure)
      ++done;
  return done;
}

// ---------------------------------------------------------------------------------------------
// What the person sees: a live status on a terminal, else a plain line per event.

void ClearStatus(AtOnce& play) {
  if (!play.terminal || play.statusLines == 0) return;
  std::cout << "\x1b[" << play.statusLines << "F\x1b[J" << std::flush;
  play.statusLines = 0;
}

void DrawStatus(AtOnce& play) {
  if (!play.terminal) return;
  const Tournament& tournament = play.session.tournament;
  int total = std::max(0, tournament.armies - 1) * tournament.battlesPerRound;
  int done = std::min(BattlesDone(play), total);
  if (play.doneAtStart < 0) play.doneAtStart = done;
  constexpr int kBarWidth = 30;
  int filled = total > 0 ? done * kBarWidth / total : 0;
  std::string text = "Battles done: " + std::to_string(done) + " of " + std::to_string(total) +
                     " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
  double elapsed = std::chrono::duration<double>(Clock::now() - play.since).count();
  if (done > play.doneAtStart && elapsed > 0)
    text += "  about " + Duration((total - done) * elapsed / (done - play.doneAtStart)) + " left";
  text += "\x1b[K\n";
  int lines = 1, shown = 0, running = 0;
  auto now = Clock::now();
  // Sure battles first, then the guesses, likeliest first.
  std::vector<const AheadBattle*> listed;
  for (const auto& [id, battle] : play.battles)
    if (!battle.finished && battle.wanted) listed.push_back(&battle);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const AheadBattle* one, const AheadBattle* other) {
                     return FightsFirst(one->plan, other->plan);
                   });
  for (const AheadBattle* battle : listed) {
    ++running;
    if (++shown > kStatusBattlesShown) continue;
    text += "  " + BattleName(tournament, battle->plan) + GuessMark(battle->plan) + "  " +
            Duration(std::chrono::duration<double>(now - battle->started).count()) + "\x1b[K\n";
    ++lines;
  }
  if (running > kStatusBattlesShown) {
    text += "  and " + std::to_string(running - kStatusBattlesShown) + " more\x1b[K\n";
    ++lines;
  }
  if (play.statusLines > 0) std::cout << "\x1b[" << play.statusLines << "F";
  std::cout << text << "\x1b[J" << std::flush;
  play.statusLines = lines;
}

// A line that stays: shown above the live status on a terminal.
void Say(AtOnce& play, const std::string& line) {
  ClearStatus(play);
  std::cout << line << std::endl;
  DrawStatus(play);
}

// An event of the plain account, which a terminal does not get.
void Note(AtOnce& play, const std::string& line) {
  if (!play.terminal) std::cout << line << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Battles ahead of their turn

bool AheadPays(const AtOnce& play) {
  return !play.typicalBattleSeconds || *play.typicalBattleSeconds >= kQuickBattleSeconds;
}

bool GuessesPay(const AtOnce& play) {
  return play.session.tournament.guesses &&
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
  auto found = play.wantedByKey.find(key);
  if (found == play.wantedByKey.end()) return std::nullopt;
  const AheadBattle& battle = play.battles.at(found->second);
  KnownResult known;
  known.finished = battle.finished;
  known.resultText = battle.resultText;
  return known;
}

// A battle ahead that will not be taken in: stopped if it still runs, its folder removed once
// it has ended.
void ThrowAway(AtOnce& play, AheadBattle& battle, const std::string& why) {
  battle.wanted = false;
  play.wantedByKey.erase(battle.plan.key);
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
    for (PlannedBattle& battle : plan.unknown)
      if (!play.unforeseeable.contains(battle.key) && WorthStarting(battle))
        play.ready.push_back(std::move(battle));
    std::stable_sort(play.ready.begin(), play.ready.end(), FightsFirst);
  }
  for (auto it = play.battles.begin(); it != play.battles.end();) {
    AheadBattle& battle = it->second;
    auto chance = chances.find(battle.plan.key);
    if (chance != chances.end() && battle.wanted) battle.plan.chance = chance->second;
    if (chance == chances.end() && battle.wanted) {
      if (battle.takenIn) {
        battle.wanted = false;
        play.wantedByKey.erase(battle.plan.key);
      } else {
        ThrowAway(play, battle, "its tally cannot come");
      }
    }
    if (!battle.wanted && battle.finished) {
      Discard(play, battle);
      it = play.battles.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> BattleSettings(const Tournament& tournament) {
  std::vector<std::string> settings;
  if (tournament.fast) settings.push_back("VANTREL_FAST=1");
  return settings;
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
  if (mkdir(battle.folder.c_str(), 0777) != 0)
    throw FileError("cannot create " + battle.folder + ": " + std::strerror(errno));
  // A plain write: the folder is the driver's own, and one cut off is never taken in.
  for (const auto& [file, bytes] : battle.inputs) WriteNewFile(battle.folder + "/" + file, bytes);
  ChildStart start;
  start.argv = BattleWords(tournament, plan.words);
  start.settings = BattleSettings(tournament);
  start.directory = battle.folder;
  start.output = battle.log;
  start.timeoutSeconds = tournament.battleTimeout;
  battle.started = Clock::now();
  battle.child = play.children.Start(start);
  ++play.fought;
  Note(play, "Fighting " + BattleName(tournament, plan) + GuessMark(plan));
  play.wantedByKey[plan.key] = battle.child;
  play.battles.emplace(battle.child, std::move(battle));
}

int BattlesRunning(const AtOnce& play) {
  int running = play.foreground && play.foregroundOutcome == std::nullopt &&
                play.session.tournament.phase == Phase::kBattle;
  for (const auto& [id, battle] : play.battles)
    if (!battle.finished) ++running;
  return running;
}

// A sure battle never waits for a guess: the guesses that come last give their jobs up.
void MakeRoomForSureBattles(AtOnce& play) {
  auto sureWaiting = std::count_if(play.ready.begin(), play.ready.end(),
                                   [](const PlannedBattle& battle) { return battle.chance.sure; });
  int leaving = 0;  // stopped, about to free their jobs
  for (const auto& [id, battle] : play.battles)
    if (!battle.finished && !battle.wanted) ++leaving;
  long missing = sureWaiting - (play.session.tournament.jobs - BattlesRunning(play)) - leaving;
  for (; missing > 0; --missing) {
    AheadBattle* last = nullptr;
    for (auto& [id, battle] : play.battles)
      if (!battle.finished && battle.wanted && !battle.plan.chance.sure &&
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
  int kept = tournament.launcher.empty() ? 0 : std::max(1, tournament.jobs / 4);
  int guessJobs = tournament.jobs - kept;
  std::size_t next = 0;
  while (next < play.ready.size() &&
         BattlesRunning(play) < (play.ready[next].chance.sure ? tournament.jobs : guessJobs))
    StartAhead(play, play.ready[next++]);
  play.ready.erase(play.ready.begin(), play.ready.begin() + static_cast<std::ptrdiff_t>(next));
}

void BattleEnded(AtOnce& play, AheadBattle& battle, const ChildOutcome& outcome) {
  const Tournament& tournament = play.session.tournament;
  battle.finished = true;
  battle.outcome = outcome;
  battle.seconds = std::chrono::duration<double>(Clock::now() - battle.started).count();
  battle.results = ReadWholeFile(battle.folder + "/results.dat");
  if (Succeeded(outcome) && battle.results) {
    battle.resultText = ResultText(*battle.results);
    NoteBattleTime(play, battle.seconds);
    if (battle.resultText)
      CountCredit(play.seen, *battle.resultText, battle.plan.south, battle.plan.north);
  }
  if (!battle.wanted) return;
  std::string what = BattleName(tournament, battle.plan) + GuessMark(battle.plan);
  if (Succeeded(outcome) && battle.results) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", battle.seconds);
    Note(play, "Fought " + what + " in " + seconds + " s");
  } else if (!battle.plan.chance.sure) {
    Note(play, "The battle of " + what + " failed (" +
                   (Succeeded(outcome) ? std::string("no results.dat") : Describe(outcome)) +
                   "); it stops the tournament only if its tally comes");
  } else {
    Say(play, "The battle of " + what + " failed (" +
                  FailureCause(outcome, battle.results.has_value()) +
                  (MayRetry(play.session, outcome, 0)
                       ? "); it is fought again at its turn"
                       : "); the tournament stops when it gets there"));
  }
}

// Waits for what the children do, at most `maxSeconds`, and keeps the battles going.
void Pump(AtOnce& play, double maxSeconds) {
  TopUp(play);
  DrawStatus(play);
  double wait = play.terminal ? std::min(maxSeconds, kStatusSeconds) : maxSeconds;
  bool replan = false;
  for (const Finished& done : play.children.Await(wait)) {
    if (play.foreground && done.id == *play.foreground) {
      play.foregroundOutcome = done.outcome;
      continue;
    }
    auto found = play.battles.find(done.id);
    if (found == play.battles.end()) continue;
    BattleEnded(play, found->second, done.outcome);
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

void RunZelkaStep(AtOnce& play) {
  Tournament& tournament = play.session.tournament;
  ChildStart start;
  start.argv = {tournament.zelka};
  if (tournament.step > 1) start.argv.push_back("continue");
  start.settings = {"ZELKA_NO_PAUSE=1"};
  start.output = StepLog(tournament.step, "zelka");
  ChildOutcome outcome = RunForeground(play, start);
  ClearStatus(play);
  AfterZelkaRun(play.session, outcome);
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
  ChildStart start;
  start.argv = BattleWords(tournament, words);
  start.settings = BattleSettings(tournament);
  start.output = StepLog(tournament.step, "battle");
  start.timeoutSeconds = tournament.battleTimeout;
  for (;; ++retried) {
    // Only a result this battle writes may be counted.
    RemoveFile("results.dat");
    auto started = Clock::now();
    ++play.fought;
    ChildOutcome outcome = RunForeground(play, start);
    if (interruptRequested) throw Interrupted(play.session);
    bool written = ReadWholeFile("results.dat").has_value();
    auto failure = BattleFailure(play.session, outcome, written);
    if (!failure) {
      NoteBattleTime(play, std::chrono::duration<double>(Clock::now() - started).count());
      break;
    }
    if (!MayRetry(play.session, outcome, retried)) throw *failure;
    std::error_code ignored;
    fs::rename(start.output, FailedAttemptLog(tournament.step, retried + 1), ignored);
    Say(play, NoteRetry(play.session, FailureCause(outcome, written), retried + 1));
  }
  ++play.atTurn;
}

// The battle ahead is taken in only if the tournament holds exactly what its folder held, and
// the battle changed none of it. `state` holds the tournament's state files as just read.
bool HoldsWhatItFound(const AheadBattle& battle, const std::map<std::string, std::string>& state) {
  for (const auto& [name, bytes] : battle.inputs) {
    auto read = state.find(name);
    if ((read != state.end() ? std::optional(read->second) : ReadWholeFile(name)) != bytes)
      return false;
    if (ReadWholeFile(battle.folder + "/" + name) != bytes) return false;
  }
  return true;
}

void TakeInDueBattle(AtOnce& play) {
  Session& session = play.session;
  Tournament& tournament = session.tournament;
  auto words = ReadBattleCommand();
  if (!words) {
    Note(play, "Step " + std::to_string(tournament.step) + ": round " +
                   std::to_string(RoundOf(tournament, tournament.step)) + " is decided");
  } else {
    if (!play.anchor) ReadAnchorNow(play);
    // With nothing fought or waiting ahead, no folder can hold this battle: no files to compare.
    bool aheadToTakeIn =
        std::any_of(play.battles.begin(), play.battles.end(), [](const auto& entry) {
          return entry.second.wanted && !entry.second.takenIn;
        });
    if (!aheadToTakeIn && play.ready.empty()) {
      FightAtItsTurn(play, *words);
      MarkFought(session);
      return;
    }
    const auto state = ReadFiles("", kStateFiles);
    std::string key = BattleKey(state);
    auto due = [&play, &key]() {
      for (auto& [id, battle] : play.battles)
        if (battle.wanted && !battle.takenIn && battle.plan.key == key) return &battle;
      return static_cast<AheadBattle*>(nullptr);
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
      std::string log = StepLog(tournament.step, "battle");
      RenameFile(battle->log, log);
      if ((!Succeeded(battle->outcome) || !battle->results) &&
          MayRetry(session, battle->outcome, 0)) {
        // Fought again at its turn, in the tournament's folder, while the jobs go on ahead.
        RenameFile(log, FailedAttemptLog(tournament.step, 1));
        Say(play, NoteRetry(session, FailureCause(battle->outcome, battle->results.has_value()),
                            1));
        battle->wanted = false;
        play.wantedByKey.erase(key);
        Discard(play, *battle);
        play.battles.erase(battle->child);
        // Not started ahead once more while it is fought here.
        play.unforeseeable.insert(key);
        FightAtItsTurn(play, *words, 1);
        MarkFought(session);
        return;
      }
      if (!Succeeded(battle->outcome) || !battle->results) {
        RemoveFile("results.dat");
        if (battle->results) ReplaceFile("results.dat", *battle->results);
        if (auto failure = BattleFailure(session, battle->outcome, battle->results.has_value()))
          throw Stop{failure->status, failure->message + ". What it showed is in " + log};
      }
      ReplaceFile("results.dat", *battle->results);
      play.discarded.push_back(battle->folder);
      Note(play, "Step " + std::to_string(tournament.step) + ": took in " +
                     BattleName(tournament, battle->plan) + ", fought ahead");
      battle->takenIn = true;
      ++play.fromAhead;
    } else {
      if (battle) {
        ThrowAway(play, *battle, "the tournament's files are not the ones it found");
        Discard(play, *battle);
        play.battles.erase(battle->child);
      }
      FightAtItsTurn(play, *words);
    }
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
  play.terminal = isatty(STDOUT_FILENO) != 0;
  // A new tournament's logs start afresh.
  std::error_code ignored;
  if (session.tournament.phase == Phase::kStart) fs::remove_all(kLogDir, ignored);
  UseOwnFolder(kWorkDir);
  UseOwnFolder(kLogDir);
  std::cout << "Up to " << session.tournament.jobs << " battles at once; what zelka and the "
            << "battles show is in " << Printable(session.directory) << "/" << kLogDir << ".\n"
            << std::flush;
  try {
    PlayThrough(session, [&play] { RunZelkaStep(play); }, [&play] { TakeInDueBattle(play); });
  } catch (...) {
    ClearStatus(play);
    play.children.StopAll();
    RemoveDiscarded(play);
    RemoveWorkFolders();
    throw;
  }
  ClearStatus(play);
  for (auto& [id, battle] : play.battles)
    if (battle.wanted && !battle.takenIn) ThrowAway(play, battle, "the tournament is over");
  play.children.StopAll();
  // Battles thrown away that were still being stopped take their logs with them too.
  for (auto& [id, battle] : play.battles)
    if (!battle.takenIn) Discard(play, battle);
  RemoveDiscarded(play);
  RemoveWorkFolders();
  std::cout << "Battles fought: " << play.fought << "; taken in: " << play.fromAhead + play.atTurn
            << " (" << play.fromAhead << " fought ahead, " << play.atTurn
            << " at their turn); thrown away: " << play.thrownAway << ".\n";
}

}  // namespace runzelka
