// runzelka plays a ZELKA tournament to its end: it starts zelka, runs the battle that zelka's
// trun.bat asks for, starts zelka again with "continue", and so on until zelka writes final.dat.
// Its own record, runzelka.dat and the backup in runzelka.bak/, lets a stopped tournament go on.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/runzelka/child.h"
#include "outside/runzelka/files.h"

namespace runzelka {
namespace {

namespace fs = std::filesystem;

constexpr int kExitEnded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const std::string kRecordFile = "runzelka.dat";
const std::string kBackupDir = "runzelka.bak";
const std::vector<std::string> kTournamentFiles = {
    "tconf.dat", "batstat.dat", "tround.dat", "warlist.dat",
    "tstats.dat", "trun.bat", "final.dat", "results.dat"};
// zelka replaces every other file by renaming a new one over it, but appends to its report.
const std::vector<std::string> kAppendedFiles = {"tstats.dat"};
constexpr double kDefaultBattleTimeout = 600;

constexpr std::string_view kHelp = R"(Usage: runzelka [OPTIONS] [DIR]

Plays a ZELKA tournament between the army files (*.war) in DIR, the current
directory when none is named: zelka starts it, then each battle that trun.bat
asks for is fought and zelka continues, until zelka writes final.dat. At the
end the report tstats.dat and the winner are shown.

Options:
  --resume                  go on with the tournament that stopped in DIR
                            (Ctrl-C, a failed step, a crash) from where it
                            stopped; options given again replace the earlier ones
  --fast                    no pauses: ZELKA_NO_PAUSE=1 for zelka and
                            VANTREL_FAST=1 for the battle program
  --battle PROGRAM          the battle program run for the word vantrel in
                            trun.bat (default: the vantrel beside runzelka)
  --zelka PROGRAM           the ZELKA program (default: the zelka beside runzelka)
  --battle-timeout SECONDS  stop a battle that runs longer (default: 600)
  -h, --help                show this text

Without --resume a new tournament starts; an unfinished one in DIR is
abandoned. tconf.dat (video mode 1, 3 battles per round) and batstat.dat are
created when missing, and a final.dat left by an earlier tournament is
removed. trun.bat is never given to a shell: only "echo off" and a vantrel
battle line are run. runzelka keeps its own record in DIR: runzelka.dat and
the folder runzelka.bak.

Exit status: 0 the tournament ended; 1 a step failed (every file is left as
it is, and --resume goes on); 2 a wrong command line; 130 stopped by Ctrl-C.
)";

volatile sig_atomic_t interruptRequested = 0;

void NoteInterrupt(int) { interruptRequested = 1; }

// Ends the driver with `status` after showing `message`.
struct Stop {
  int status;
  std::string message;
};

// Where the tournament stands; runzelka.dat holds it between runs of the driver.
enum class Phase {
  kStart,   // a new tournament is being set up
  kZelka,   // zelka run `step` is running; runzelka.bak holds the files from before it
  kBattle,  // zelka run `step` ended well; its trun.bat is still to run
  kFought,  // the battle of `step` is over and its results.dat is in place
  kEnded,   // final.dat holds 1
};

constexpr std::array<std::pair<Phase, std::string_view>, 5> kPhaseNames = {{
    {Phase::kStart, "start"},
    {Phase::kZelka, "zelka"},
    {Phase::kBattle, "battle"},
    {Phase::kFought, "fought"},
    {Phase::kEnded, "ended"},
}};

struct Tournament {
  Phase phase = Phase::kStart;
  int step = 0;
  int total = 0;  // the runs of zelka the whole tournament takes, known after the start run
  int armies = 0;
  int battlesPerRound = 0;
  std::vector<std::string> backedUp;  // the tournament files that runzelka.bak holds
  std::string zelka;
  std::string battle;
  double battleTimeout = kDefaultBattleTimeout;
  bool fast = false;
};

struct Options {
  bool help = false;
  bool resume = false;
  bool fast = false;
  std::optional<std::string> zelka;
  std::optional<std::string> battle;
  std::optional<double> battleTimeout;
  std::string directory = ".";
};

// Time per step so far in this session, for the estimate of the time left.
struct Pace {
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  int stepsDone = 0;
};

struct Session {
  Tournament tournament;
  std::string directory;  // absolute, for the messages
  Pace pace;
};

// ---------------------------------------------------------------------------------------------
// Texts

std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string Join(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

// Text from the army directory may hold control bytes; they must not steer the terminal.
std::string Printable(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\0') continue;
    auto code = static_cast<unsigned char>(c);
    shown += code < 32 || code == 127 ? '?' : c;
  }
  return shown;
}

std::string Trimmed(const std::string& text) {
  auto kept = [](char c) { return c != ' ' && c != '\0'; };
  std::size_t first = 0, last = text.size();
  while (first < last && !kept(text[first])) ++first;
  while (last > first && !kept(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// A directory as the user can type it back into a shell.
std::string ForShell(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._-+,:@").find(c) ==
                                                             std::string_view::npos)
      plain = false;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Count(int number, std::string_view singular, std::string_view plural) {
  return std::to_string(number) + " " + std::string(number == 1 ? singular : plural);
}

// The number a line of a tournament file holds, written as zelka writes it (" 3 "); 0 when the
// line holds none.
double NumberOnLine(const std::optional<std::string>& bytes, std::size_t index) {
  if (!bytes) return 0;
  auto lines = CrLfLines(*bytes);
  if (index >= lines.size()) return 0;
  const char* text = lines[index].c_str();
  char* end = nullptr;
  double value = std::strtod(text, &end);
  return end == text || !std::isfinite(value) ? 0 : value;
}

std::optional<double> ParseSeconds(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string SecondsText(double seconds) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr);
}

std::string Duration(double seconds) {
  long whole = std::lround(seconds);
  char buffer[32];
  if (whole >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// The driver's record

std::string_view PhaseName(Phase phase) {
  for (const auto& [value, name] : kPhaseNames)
    if (value == phase) return name;
  return "start";
}

std::string RecordText(const Tournament& tournament) {
  std::string text;
  auto line = [&text](std::string_view key, const std::string& value) {
    text.append(key).append(" ").append(value).append("\r\n");
  };
  line("phase", std::string(PhaseName(tournament.phase)));
  line("step", std::to_string(tournament.step));
  line("total", std::to_string(tournament.total));
  line("armies", std::to_string(tournament.armies));
  line("battles", std::to_string(tournament.battlesPerRound));
  line("saved", Join(tournament.backedUp, " "));
  line("zelka", tournament.zelka);
  line("battle", tournament.battle);
  line("battle-timeout", SecondsText(tournament.battleTimeout));
  line("fast", tournament.fast ? "1" : "0");
  return text;
}

std::optional<int> WholeNumber(const std::string& text) {
  int value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

// Nothing when the record is damaged.
std::optional<Tournament> ParseRecord(const std::string& bytes) {
  std::map<std::string, std::string> values;
  for (const auto& line : CrLfLines(bytes)) {
    auto blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  for (const char* key : {"phase", "step", "total", "armies", "battles", "saved", "zelka",
                          "battle", "battle-timeout", "fast"})
    if (!values.contains(key)) return std::nullopt;

  Tournament tournament;
  bool known = false;
  for (const auto& [value, name] : kPhaseNames)
    if (values["phase"] == name) {
      tournament.phase = value;
      known = true;
    }
  auto step = WholeNumber(values["step"]);
  auto total = WholeNumber(values["total"]);
  auto armies = WholeNumber(values["armies"]);
  auto battles = WholeNumber(values["battles"]);
  auto timeout = ParseSeconds(values["battle-timeout"]);
  if (!known || !step || !total || !armies || !battles || !timeout) return std::nullopt;
  tournament.step = *step;
  tournament.total = *total;
  tournament.armies = *armies;
  tournament.battlesPerRound = *battles;
  tournament.battleTimeout = *timeout;
  tournament.backedUp = SplitOn(values["saved"], ' ');
  // The record names the files a rollback writes: only tournament files may be among them.
  for (const auto& name : tournament.backedUp)
    if (std::find(kTournamentFiles.begin(), kTournamentFiles.end(), name) ==
        kTournamentFiles.end())
      return std::nullopt;
  tournament.zelka = values["zelka"];
  tournament.battle = values["battle"];
  tournament.fast = values["fast"] == "1";
  return tournament;
}

void Save(const Tournament& tournament) { ReplaceFile(kRecordFile, RecordText(tournament)); }

// ---------------------------------------------------------------------------------------------
// Command line and programs

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool directoryNamed = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Stop{kExitUsage, arg + " needs a value"};
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--resume") {
      options.resume = true;
    } else if (arg == "--fast") {
      options.fast = true;
    } else if (arg == "--zelka") {
      options.zelka = value();
    } else if (arg == "--battle") {
      options.battle = value();
    } else if (arg == "--battle-timeout") {
      std::string seconds = value();
      options.battleTimeout = ParseSeconds(seconds);
      if (!options.battleTimeout)
        throw Stop{kExitUsage,
                   "--battle-timeout needs a number of seconds above 0, not " + seconds};
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw Stop{kExitUsage, "unknown option " + arg};
    } else if (directoryNamed) {
      throw Stop{kExitUsage, "only one directory can be named"};
    } else {
      options.directory = arg;
      directoryNamed = true;
    }
  }
  return options;
}

// A name with a slash is a path from where the user stands; a bare name is looked up on PATH.
std::string ResolveProgram(const std::string& name) {
  if (name.find_first_of("\r\n") != std::string::npos)
    throw Stop{kExitUsage, "a program name cannot hold a line break"};
  if (name.find('/') != std::string::npos) return fs::absolute(name).lexically_normal().string();
  const char* path = std::getenv("PATH");
  for (const auto& dir : SplitOn(path ? path : "", ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).string();
  }
  throw Stop{kExitFailed, "cannot find the program " + name + " on the PATH"};
}

std::string BesideDriver(const std::string& name) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Stop{kExitFailed, "cannot find out where runzelka lies: " + error.message()};
  return (self.parent_path() / name).string();
}

void CheckProgram(const std::string& path, std::string_view role) {
  if (access(path.c_str(), X_OK) != 0)
    throw Stop{kExitFailed, "cannot run " + std::string(role) + " " + path + ": " +
                                std::strerror(errno)};
}

bool IsBreak(const ChildOutcome& outcome) {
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
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string ResumeHint(const Session& session) {
  return "runzelka --resume " + ForShell(session.directory);
}

std::string StepText(const Tournament& tournament) {
  std::string text = "step " + std::to_string(tournament.step);
  if (tournament.total > 0) text += " of " + std::to_string(tournament.total);
  return text;
}

Stop Interrupted(const Session& session) {
  return {kExitInterrupted, "stopped by Ctrl-C at " + StepText(session.tournament) +
                                ". Go on with: " + ResumeHint(session)};
}

std::string TimeLeft(const Session& session) {
  const Tournament& tournament = session.tournament;
  const Pace& pace = session.pace;
  if (pace.stepsDone == 0 || tournament.total == 0) return "";
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pace.since).count();
  int stepsLeft = std::max(0, tournament.total - tournament.step + 1);
  return " (about " + Duration(elapsed / pace.stepsDone * stepsLeft) + " left)";
}

// A round is the start run or the step that begins it again, then one step per battle, and the
// closing step; every round takes battlesPerRound + 1 runs of zelka.
void ShowProgress(const Session& session, const std::optional<std::vector<std::string>>& fight) {
  const Tournament& tournament = session.tournament;
  int runsPerRound = tournament.battlesPerRound + 1;
  int round = (tournament.step - 1) / runsPerRound + 1;
  int place = (tournament.step - 1) % runsPerRound + 1;
  std::string line = "Step " + std::to_string(tournament.step) + " of " +
                     std::to_string(tournament.total) + ": round " + std::to_string(round) +
                     " of " + std::to_string(std::max(1, tournament.armies - 1));
  if (fight) {
    auto pairEnd = fight->begin() + std::min<std::size_t>(2, fight->size());
    std::vector<std::string> pair(fight->begin(), pairEnd);
    line += ", battle " + std::to_string(place) + " of " +
            std::to_string(tournament.battlesPerRound) + ": " + Printable(Join(pair, " vs "));
  } else {
    line += " is decided";
  }
  std::cout << line << TimeLeft(session) << std::endl;
}

void ShowReport(const Session& session) {
  auto report = ReadWholeFile("tstats.dat");
  std::string winner;
  constexpr std::string_view kWinnerLine = "The tournament winner is: ";
  std::cout << "The tournament in " << Printable(session.directory) << " is over.\n\n";
  for (const auto& line : CrLfLines(report.value_or(""))) {
    std::cout << Printable(line) << '\n';
    if (line.starts_with(kWinnerLine)) winner = Trimmed(line.substr(kWinnerLine.size()));
  }
  std::cout << "\nWinner: " << (winner.empty() ? "none, there was no army" : Printable(winner))
            << std::endl;
}

// ---------------------------------------------------------------------------------------------
// The steps

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A program killed while it replaced a file leaves the new copy beside the old one, and nothing
// else would ever remove it: zelka's is the file's name, ".new-" and 8 letters or digits, the
// battle program's "results.dat." and 6.
bool IsLeftover(const std::string& entry) {
  auto named = [&entry](const std::string& prefix, std::size_t letters) {
    return entry.size() == prefix.size() + letters && entry.starts_with(prefix) &&
           std::all_of(entry.begin() + prefix.size(), entry.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  if (named("results.dat.", 6)) return true;
  return std::any_of(kTournamentFiles.begin(), kTournamentFiles.end(),
                     [&named](const std::string& name) { return named(name + ".new-", 8); });
}

// Only while none of the tournament's programs runs.
void RemoveLeftovers() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(".", error)) {
    std::string name = entry.path().filename().string();
    if (IsLeftover(name) && entry.is_regular_file(error)) RemoveFile(name);
  }
}

void PrepareNewTournament(const Session& session) {
  std::cout << "A new tournament starts in " << Printable(session.directory) << ".\n";
  if (Exists("final.dat")) {
    RemoveFile("final.dat");
    std::cout << "Removed final.dat, the end mark of an earlier tournament.\n";
  }
  if (!Exists("tconf.dat")) {
    ReplaceFile("tconf.dat", " 1 \r\n 3 \r\n");
    std::cout << "tconf.dat was missing: created it with video mode 1 and 3 battles per round.\n";
  }
  if (!Exists("batstat.dat")) {
    ReplaceFile("batstat.dat", " 0 \r\n 0 \r\n");
    std::cout << "batstat.dat was missing: created it with 0 and 0.\n";
  }
  std::cout.flush();
}

// Every run of zelka starts from a complete backup of the files, marked valid in the record only
// once it is whole, so that a run cut off anywhere can be rolled back.
void BeginZelkaRun(Session& session, int step) {
  Tournament& tournament = session.tournament;
  if (step > 1 && step > tournament.total)
    throw Stop{kExitFailed,
               "zelka has not ended the tournament in the " + std::to_string(tournament.total) +
                   " steps that " + Count(tournament.armies, "army", "armies") + " with " +
                   Count(tournament.battlesPerRound, "battle", "battles") +
                   " per round take; stopped with every file as it is"};
  tournament.backedUp = BackUpFiles(kTournamentFiles, kAppendedFiles, kBackupDir);
  tournament.phase = Phase::kZelka;
  tournament.step = step;
  Save(tournament);
}

// The armies are the roster's lines up to the first one without "."; the battles per round
// are the second number of tconf.dat, whole as the countdown counts them.
void CountTournament(Tournament& tournament) {
  auto roster = ReadWholeFile("warlist.dat");
  tournament.armies = 0;
  for (const auto& line : CrLfLines(roster.value_or(""))) {
    if (line.find('.') == std::string::npos) break;
    ++tournament.armies;
  }
  double battles = std::floor(NumberOnLine(ReadWholeFile("tconf.dat"), 1));
  tournament.battlesPerRound = static_cast<int>(std::clamp(battles, 0.0, 1e6));
  int armies = tournament.armies, perRound = tournament.battlesPerRound;
  tournament.total =
      armies < 2 ? 1 : std::max(1, 1 + perRound + (armies - 2) * (perRound + 1));
  std::cout << Count(armies, "army", "armies") << ", "
            << Count(perRound, "battle", "battles") << " per round: "
            << Count(std::max(0, armies - 1), "round", "rounds") << " in "
            << Count(tournament.total, "step", "steps") << "." << std::endl;
}

void RunZelka(Session& session) {
  Tournament& tournament = session.tournament;
  std::vector<std::string> args;
  if (tournament.step > 1) args.push_back("continue");
  std::vector<std::string> settings;
  if (tournament.fast) settings.push_back("ZELKA_NO_PAUSE=1");
  std::cout.flush();
  ChildOutcome outcome = RunChild(tournament.zelka, args, settings, 0);
  if (IsBreak(outcome)) {
    RestoreFiles(kTournamentFiles, tournament.backedUp, kBackupDir);
    throw Interrupted(session);
  }
  if (outcome.kind != ChildOutcome::Kind::kExited || outcome.code != 0)
    throw Stop{kExitFailed,
               "zelka failed at " + StepText(tournament) + " (" + Describe(outcome) +
                   "). Every file is left as zelka left it; once the cause is mended, " +
                   ResumeHint(session) + " rolls the step back and runs it again"};
  if (tournament.step == 1) CountTournament(tournament);
  bool ended = NumberOnLine(ReadWholeFile("final.dat"), 0) == 1;
  tournament.phase = ended ? Phase::kEnded : Phase::kBattle;
  Save(tournament);
}

// The arguments for the battle program, or nothing when trun.bat starts no battle. trun.bat's
// words come from the army files' names, so it is read, never handed to a shell.
std::optional<std::vector<std::string>> ReadBattleCommand() {
  auto bytes = ReadWholeFile("trun.bat");
  if (!bytes) throw Stop{kExitFailed, "zelka left no trun.bat; nothing was run"};
  auto lines = CrLfLines(*bytes);
  if (lines.size() != 2 || lines[0] != "@echo off")
    throw Stop{kExitFailed,
               "trun.bat is not the two lines zelka writes (\"@echo off\" and a battle); "
               "nothing was run"};
  if (lines[1] == "echo off") return std::nullopt;
  auto words = SplitOn(lines[1], ' ');
  if (words.empty() || words[0] != "vantrel")
    throw Stop{kExitFailed, "trun.bat asks for \"" + Printable(lines[1]) +
                                "\", which is neither \"echo off\" nor a vantrel battle; "
                                "nothing was run"};
  words.erase(words.begin());
  return words;
}

void RunBattle(Session& session) {
  Tournament& tournament = session.tournament;
  auto fight = ReadBattleCommand();
  ShowProgress(session, fight);
  if (fight) {
    // Only a result this battle writes may be counted.
    RemoveFile("results.dat");
    std::vector<std::string> settings;
    if (tournament.fast) settings.push_back("VANTREL_FAST=1");
    ChildOutcome outcome = RunChild(tournament.battle, *fight, settings, tournament.battleTimeout);
    if (IsBreak(outcome)) throw Interrupted(session);
    std::string again = ". No battle was counted; " + ResumeHint(session) + " fights it again";
    if (outcome.kind == ChildOutcome::Kind::kTimedOut)
      throw Stop{kExitFailed, "the battle of " + StepText(tournament) + " ran longer than " +
                                  SecondsText(tournament.battleTimeout) +
                                  " seconds and was stopped" + again};
    if (outcome.kind != ChildOutcome::Kind::kExited || outcome.code != 0)
      throw Stop{kExitFailed, "the battle program failed at " + StepText(tournament) + " (" +
                                  Describe(outcome) + ")" + again};
    if (!Exists("results.dat"))
      throw Stop{kExitFailed,
                 "the battle program left no results.dat at " + StepText(tournament) + again};
  }
  tournament.phase = Phase::kFought;
  Save(tournament);
  ++session.pace.stepsDone;
}

int Play(Session& session) {
  Tournament& tournament = session.tournament;
  while (tournament.phase != Phase::kEnded) {
    if (interruptRequested) throw Interrupted(session);
    switch (tournament.phase) {
      case Phase::kStart:
        PrepareNewTournament(session);
        BeginZelkaRun(session, 1);
        break;
      case Phase::kZelka:
        RunZelka(session);
        break;
      case Phase::kBattle:
        RunBattle(session);
        break;
      case Phase::kFought:
        BeginZelkaRun(session, tournament.step + 1);
        break;
      case Phase::kEnded:
        break;
    }
  }
  ShowReport(session);
  return kExitEnded;
}

int Main(const std::vector<std::string>& args) {
  Options options = ParseOptions(args);
  if (options.help) {
    std::cout << kHelp;
    return kExitEnded;
  }
  // Programs are named from where the user stands, so they are found before moving.
  std::optional<std::string> zelka, battle;
  if (options.zelka) zelka = ResolveProgram(*options.zelka);
  if (options.battle) battle = ResolveProgram(*options.battle);
  if (chdir(options.directory.c_str()) != 0)
    throw Stop{kExitFailed, "cannot use the directory " + Printable(options.directory) + ": " +
                                std::strerror(errno)};

  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = NoteInterrupt;
  sigemptyset(&onInterrupt.sa_mask);
  sigaction(SIGINT, &onInterrupt, nullptr);
  PrepareForChildren();

  Session session;
  session.directory = fs::current_path().string();
  auto record = ReadWholeFile(kRecordFile);
  auto earlier = record ? ParseRecord(*record) : std::nullopt;
  Tournament& tournament = session.tournament;
  if (options.resume) {
    if (!record)
      throw Stop{kExitFailed, "there is no tournament to resume in " +
                                  Printable(session.directory) + ". Start one with: runzelka " +
                                  ForShell(session.directory)};
    if (!earlier)
      throw Stop{kExitFailed, kRecordFile + " is damaged, so the tournament cannot go on. "
                              "Start it again with: runzelka " + ForShell(session.directory)};
    tournament = *earlier;
  } else {
    if (earlier && earlier->phase != Phase::kEnded)
      std::cout << "The unfinished tournament in " << Printable(session.directory) << " ("
                << StepText(*earlier) << ") is abandoned.\n";
    tournament.zelka = BesideDriver("zelka");
    tournament.battle = BesideDriver("vantrel");
  }
  if (zelka) tournament.zelka = *zelka;
  if (battle) tournament.battle = *battle;
  if (options.battleTimeout) tournament.battleTimeout = *options.battleTimeout;
  if (options.fast) tournament.fast = true;

  try {
    if (tournament.phase != Phase::kEnded) {
      CheckProgram(tournament.zelka, "zelka");
      CheckProgram(tournament.battle, "the battle program");
    }
    RemoveLeftovers();
    if (!options.resume) {
      Save(tournament);
    } else if (tournament.phase != Phase::kEnded) {
      std::cout << "Going on with the tournament in " << Printable(session.directory) << " at "
                << StepText(tournament) << ".\n";
      if (tournament.phase == Phase::kZelka) {
        std::cout << "Rolling back the unfinished run of zelka.\n";
        RestoreFiles(kTournamentFiles, tournament.backedUp, kBackupDir);
      }
      Save(tournament);
    }
    return Play(session);
  } catch (const FileError& error) {
    throw Stop{kExitFailed, std::string(error.what()) + ". Once that is mended, " +
                                ResumeHint(session) + " goes on"};
  }
}

}  // namespace
}  // namespace runzelka

int main(int argc, char** argv) {
  try {
    return runzelka::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const runzelka::Stop& stop) {
    std::cout.flush();
    std::cerr << "runzelka: " << stop.message << '\n';
    if (stop.status == runzelka::kExitUsage) std::cerr << "runzelka --help tells more.\n";
    return stop.status;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "runzelka: " << error.what() << '\n';
    return runzelka::kExitFailed;
  }
}
