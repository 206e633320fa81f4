// runzelka plays a ZELKA tournament to its end: it starts zelka, runs the battle that zelka's
// trun.bat asks for, starts zelka again with "continue", and so on until zelka writes final.dat.
// Its own record, runzelka.dat and the backup in runzelka.bak/, lets a stopped tournament go on.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/at_once.h"
#include "outside/runzelka/bracket/json.h"
#include "outside/runzelka/bracket/reader.h"
#include "outside/runzelka/bracket/text.h"
#include "outside/runzelka/children.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/options.h"
#include "outside/runzelka/play.h"
#include "outside/runzelka/progress.h"
#include "outside/runzelka/record.h"
#include "outside/runzelka/standing.h"
#include "outside/runzelka/text.h"

namespace runzelka {
namespace {

namespace fs = std::filesystem;

void NoteInterrupt(int signal) { interruptRequested = signal; }

// A driver killed outright leaves its children's notes behind; whatever they lead to that
// still runs would fight on unseen, or write into a tournament that goes on without it.
void StopWhatAKilledDriverLeft(const std::string& directory) {
  LeftBehind left = StopNotedChildren(kWorkDir, directory);
  for (const auto& sentence : left.passedOver) std::cout << Printable(sentence) << '\n';
  const std::vector<std::string>& stopped = left.stopped;
  if (stopped.empty()) return;
  std::cout << "Stopped " << stopped.size()
            << (stopped.size() == 1 ? " program" : " programs")
            << " that the runzelka before this one left running: "
            << Printable(Join(stopped, ", ")) << "." << std::endl;
}

// A record that another user could have written may name any program: its programs are run
// only when they are the ones a new start would run, or when the user names them again.
void PassOverUntrustedPrograms(Settings& settings, const std::string& distrust,
                               const GivenSettings& given, const std::string& here) {
  std::vector<std::string> missing;
  if (!given.keys.contains("zelka") && settings.zelka != BesideDriver("zelka"))
    missing.push_back("--zelka " + Printable(settings.zelka));
  if (!given.keys.contains("battle") && settings.battle != BesideDriver("vantrel"))
    missing.push_back("--battle " + Printable(settings.battle));
  if (!given.keys.contains("launcher") && !settings.launcher.empty())
    missing.push_back("--launcher \"" + Printable(Join(settings.launcher, " ")) + "\"");
  std::string why = kRecordFile + " " + distrust + ", so the programs it names are not run";
  if (!missing.empty())
    throw Stop{kExitFailed, why + "; nothing was changed. To go on, name them again if they are "
                                  "yours: runzelka --resume " + Join(missing, " ") + " " + here};
  bool named = given.keys.contains("zelka") || given.keys.contains("battle") ||
               given.keys.contains("launcher");
  std::cout << why << "; going on with "
            << (named ? "those named on the command line" : "zelka and vantrel beside runzelka")
            << ".\n";
  settings.zelka = BesideDriver("zelka");
  settings.battle = BesideDriver("vantrel");
  settings.launcher.clear();
}

// The tournament that stopped here: the record's, or worked out from the tournament's own
// files, which are the truth when the record is damaged or no longer matches them.
Tournament TournamentToResume(const FoundRecord& record, const Session& session) {
  if (record.trusted) return *record.trusted;
  const std::string& directory = session.directory;
  if (record.file.bytes)
    std::cout << kRecordFile << " is damaged or does not match the tournament's files; "
              << "working out from the files where the tournament stands.\n";
  if (WhatStands(std::nullopt) == Standing::kNothing)
    throw Stop{kExitFailed, "there is no tournament to resume in " + Printable(directory) +
                                ". Start one with: runzelka " + ForShell(directory)};
  std::string why;
  auto worked = WorkOutFromFiles(why);
  if (!worked)
    throw Stop{kExitFailed, "cannot tell where the tournament in " + Printable(directory) +
                                " stands: " + Printable(why) + ". Nothing was changed"};
  Tournament tournament = *worked;
  tournament.settings.zelka = BesideDriver("zelka");
  tournament.settings.battle = BesideDriver("vantrel");
  // The settings of a damaged record still hold.
  if (auto damaged = record.file.bytes ? ParseRecord(*record.file.bytes) : std::nullopt)
    tournament.settings = damaged->settings;
  if (tournament.phase != Phase::kEnded)
    std::cout << "Taking over the tournament in " << Printable(directory)
              << ", played without runzelka so far.\n";
  return tournament;
}

// A new tournament, where nothing unfinished stands or the user asked to throw it away.
Tournament TournamentToStart(const FoundRecord& record, const Options& options,
                             const Session& session) {
  const std::string& directory = session.directory;
  const std::string here = ForShell(directory);
  Standing standing = WhatStands(record.trusted);
  if (standing == Standing::kUnfinished && !options.restart)
    throw Stop{kExitFailed, "an unfinished tournament stands in " + Printable(directory) +
                                "; nothing was changed. Go on with it: runzelka --resume " + here +
                                "; or throw it away and start anew: runzelka --restart " + here};
  if (PlayableArmies() == 0)
    throw Stop{kExitFailed, "there is no army file in " + Printable(directory) +
                                " that can play (a name ending in .war, of at most 12 bytes, "
                                "without blanks, commas or double quotes); nothing was created"};
  if (auto leftOut = ArmiesLeftOut()) std::cout << *leftOut << '\n';
  if (standing != Standing::kNothing) {
    if (auto kept = KeepOldReport())
      std::cout << "The report of the " << (standing == Standing::kFinished ? "" : "unfinished ")
                << "tournament that stood here is kept as " << Printable(*kept) << ".\n";
  }
  Tournament tournament;
  tournament.settings.zelka = BesideDriver("zelka");
  tournament.settings.battle = BesideDriver("vantrel");
  return tournament;
}

// Everything before the first step: a new record, or the record and files of the tournament
// that goes on put on the disk and its unfinished zelka run rolled back.
void Prepare(Session& session, Children& children, bool resume) {
  Tournament& tournament = session.tournament;
  if (tournament.phase != Phase::kEnded) {
    CheckProgram(tournament.settings.zelka, "zelka");
    CheckProgram(tournament.settings.battle, "the battle program");
  }
  RemoveLeftovers();
  RemoveWorkFolders();
  UseOwnFolder(kWorkDir);
  children.KeepNotesIn(kWorkDir);
  if (!resume) {
    // No record of a tournament before may come back after a power cut.
    session.durable.StartAfresh();
    session.durable.Save(tournament);
    return;
  }
  if (tournament.phase == Phase::kEnded) return;
  std::cout << "Going on with the tournament in " << Printable(session.directory) << " at "
            << StepText(tournament) << ".\n";
  // What was read may not be on the disk yet, after a killed driver: it is, before anything is
  // written that relies on it.
  session.durable.FlushEverything(tournament);
  if (tournament.phase == Phase::kZelka) {
    std::cout << "Rolling back the unfinished run of zelka.\n";
    session.durable.Restore(tournament);
  }
  session.durable.Save(tournament);
  // The run before may have been cut off before it drew the page.
  if (tournament.phase != Phase::kStart) DrawBracket(session);
}

// Plays the tournament to its end and shows its report; one over already only shows it.
void Play(Session& session, Children& children) {
  Tournament& tournament = session.tournament;
  try {
    if (tournament.phase != Phase::kEnded && tournament.settings.jobs > 1)
      PlayAtOnce(session, children);
    else if (tournament.phase != Phase::kEnded)
      PlayOneAtATime(session, children);
  } catch (...) {
    RemoveWorkFolders();
    // A stop leaves the record and the files it relies on on the disk, as a checkpoint does;
    // a flush that fails too must not hide why the tournament stopped.
    try {
      session.durable.FlushEverything(tournament);
    } catch (const FileError&) {
    }
    throw;
  }
  RemoveWorkFolders();
  DrawBracket(session);
  ShowReport(session);
}

// Moves into the tournament's folder and takes its lock. Two drivers in one directory would
// both move the tournament on. The lock goes with the process, however it ends; the children
// do not inherit it.
void EnterDirectory(const std::string& directory) {
  if (chdir(directory.c_str()) != 0)
    throw Stop{kExitFailed,
               "cannot use the directory " + Printable(directory) + ": " + std::strerror(errno)};
  int lock = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    throw Stop{kExitFailed, "another runzelka is playing the tournament in " +
                                Printable(fs::current_path().string()) +
                                " right now; nothing was changed"};
}

// A scheduler, a supervisor or a closed terminal stops the driver as Ctrl-C does.
void HandleStopSignals() {
  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = NoteInterrupt;
  sigemptyset(&onInterrupt.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &onInterrupt, nullptr);
}

int ShowBracketOnly(const Options& options) {
  try {
    if (options.json) return ShowBracketJson(options.directory, std::cout, std::cerr);
    return ShowBracket(options.directory, std::cout, std::cerr, isatty(STDOUT_FILENO) != 0);
  } catch (const FileError& error) {
    throw Stop{kExitFailed, error.what()};
  }
}

int Main(const std::vector<std::string>& args) {
  Options options = ParseOptions(args);
  if (options.help) {
    std::cout << kHelp;
    return kExitEnded;
  }
  if (options.version) {
    std::cout << "runzelka " << ZELKA_VERSION << '\n';
    return kExitEnded;
  }
  if (options.bracket) return ShowBracketOnly(options);
  // Programs are named from where the user stands, so they are found before moving.
  ResolveGiven(options.given);
  EnterDirectory(options.directory);
  HandleStopSignals();
  Children children(interruptRequested);

  // A test may ask for a deliberate fault, to show that it is caught.
  std::optional<FaultyDisk> faulty;
  if (const char* fault = std::getenv("RUNZELKA_TEST_FAULT")) faulty = FaultyDisk::For(fault);
  RealDisk real;
  // A test may ask for a clock that ticks at every reading, for checkpoints at the same steps.
  SteadyClock steady;
  std::optional<TickingClock> ticking;
  if (const char* tick = std::getenv("RUNZELKA_TEST_CLOCK"))
    if (auto seconds = ParseSeconds(tick)) ticking.emplace(*seconds);
  Session session(faulty ? static_cast<Disk&>(*faulty) : real,
                  ticking ? static_cast<Clock&>(*ticking) : steady);
  session.directory = fs::current_path().string();
  StopWhatAKilledDriverLeft(session.directory);
  FoundRecord record = session.durable.ReadRecord();
  // A batch script's one command: go on where anything of a tournament stands, else start.
  if (options.resumeOrStart)
    options.resume = record.file.bytes.has_value() || !record.file.distrust.empty() ||
                     WhatStands(std::nullopt) != Standing::kNothing;
  session.tournament = options.resume ? TournamentToResume(record, session)
                                      : TournamentToStart(record, options, session);
  if (options.resume && !record.file.distrust.empty())
    PassOverUntrustedPrograms(session.tournament.settings, record.file.distrust, options.given,
                              ForShell(session.directory));
  ApplyGiven(options.given, session.tournament.settings, options.resume);
  try {
    Prepare(session, children, options.resume);
    Play(session, children);
    return kExitEnded;
  } catch (const FileError& error) {
    // A new tournament whose record was never written has nothing to resume yet.
    if (!options.resume && !session.durable.Saved())
      throw Stop{kExitFailed, std::string(error.what()) + ". Once that is mended, runzelka " +
                                  (options.restart ? "--restart " : "") +
                                  ForShell(session.directory) + " starts the tournament"};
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
