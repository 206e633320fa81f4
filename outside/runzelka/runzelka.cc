// runzelka plays a ZELKA tournament to its end: it starts zelka, runs the battle that zelka's
// trun.bat asks for, starts zelka again with "continue", and so on until zelka writes final.dat.
// Its own record, runzelka.dat and the backup in runzelka.bak/, lets a stopped tournament go on.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "outside/runzelka/at_once.h"
#include "outside/runzelka/bracket_json.h"
#include "outside/runzelka/bracket_text.h"
#include "outside/runzelka/bracket.h"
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
void PassOverUntrustedPrograms(Tournament& tournament, const std::string& distrust,
                               bool zelkaGiven, bool battleGiven, bool launcherGiven,
                               const std::string& here) {
  std::vector<std::string> missing;
  if (!zelkaGiven && tournament.zelka != BesideDriver("zelka"))
    missing.push_back("--zelka " + Printable(tournament.zelka));
  if (!battleGiven && tournament.battle != BesideDriver("vantrel"))
    missing.push_back("--battle " + Printable(tournament.battle));
  if (!launcherGiven && !tournament.launcher.empty())
    missing.push_back("--launcher \"" + Printable(Join(tournament.launcher, " ")) + "\"");
  std::string why = kRecordFile + " " + distrust + ", so the programs it names are not run";
  if (!missing.empty())
    throw Stop{kExitFailed, why + "; nothing was changed. To go on, name them again if they are "
                                  "yours: runzelka --resume " + Join(missing, " ") + " " + here};
  std::cout << why << "; going on with " << (zelkaGiven || battleGiven || launcherGiven
                                                  ? "those named on the command line"
                                                  : "zelka and vantrel beside runzelka")
            << ".\n";
  tournament.zelka = BesideDriver("zelka");
  tournament.battle = BesideDriver("vantrel");
  tournament.launcher.clear();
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
  if (options.bracket) {
    try {
      if (options.json) return ShowBracketJson(options.directory, std::cout, std::cerr);
      return ShowBracket(options.directory, std::cout, std::cerr, isatty(STDOUT_FILENO) != 0);
    } catch (const FileError& error) {
      throw Stop{kExitFailed, error.what()};
    }
  }
  // Programs are named from where the user stands, so they are found before moving.
  std::optional<std::string> zelka, battle;
  std::optional<std::vector<std::string>> launcher;
  if (options.zelka) zelka = ResolveProgram(*options.zelka);
  if (options.battle) battle = ResolveProgram(*options.battle);
  if (options.launcher) {
    if (options.launcher->find_first_of("\t\r\n") != std::string::npos)
      throw Stop{kExitUsage, "--launcher takes words split by blanks, without tabs or line breaks"};
    launcher = LauncherWords(*options.launcher);
  }
  if (chdir(options.directory.c_str()) != 0)
    throw Stop{kExitFailed, "cannot use the directory " + Printable(options.directory) + ": " +
                                std::strerror(errno)};

  // Two drivers in one directory would both move the tournament on. The lock goes with the
  // process, however it ends; the children do not inherit it.
  int lock = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    throw Stop{kExitFailed, "another runzelka is playing the tournament in " +
                                Printable(fs::current_path().string()) +
                                " right now; nothing was changed"};

  // A scheduler, a supervisor or a closed terminal stops the driver as Ctrl-C does.
  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = NoteInterrupt;
  sigemptyset(&onInterrupt.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &onInterrupt, nullptr);
  Children children(interruptRequested);

  Session session;
  session.directory = fs::current_path().string();
  StopWhatAKilledDriverLeft(session.directory);
  CheckedFile recordFile = ReadPrivateFile(kRecordFile);
  const std::optional<std::string>& record = recordFile.bytes;
  auto earlier = record ? TrustedRecord(*record) : std::nullopt;
  // A batch script's one command: go on where anything of a tournament stands, else start.
  if (options.resumeOrStart)
    options.resume = record.has_value() || !recordFile.distrust.empty() ||
                     WhatStands(std::nullopt) != Standing::kNothing;
  Tournament& tournament = session.tournament;
  const std::string here = ForShell(session.directory);
  if (options.resume) {
    if (earlier) {
      tournament = *earlier;
    } else {
      // The tournament's own files are the truth when the record is damaged or no longer
      // matches them.
      if (record)
        std::cout << kRecordFile << " is damaged or does not match the tournament's files; "
                  << "working out from the files where the tournament stands.\n";
      if (WhatStands(std::nullopt) == Standing::kNothing)
        throw Stop{kExitFailed, "there is no tournament to resume in " +
                                    Printable(session.directory) + ". Start one with: runzelka " +
                                    here};
      std::string why;
      auto worked = WorkOutFromFiles(why);
      if (!worked)
        throw Stop{kExitFailed, "cannot tell where the tournament in " +
                                    Printable(session.directory) + " stands: " + Printable(why) +
                                    ". Nothing was changed"};
      tournament = *worked;
      tournament.zelka = BesideDriver("zelka");
      tournament.battle = BesideDriver("vantrel");
      if (auto damaged = record ? ParseRecord(*record) : std::nullopt) {
        tournament.zelka = damaged->zelka;
        tournament.battle = damaged->battle;
        tournament.launcher = damaged->launcher;
        tournament.battleTimeout = damaged->battleTimeout;
        tournament.fast = damaged->fast;
        tournament.jobs = damaged->jobs;
        tournament.flush = damaged->flush;
        tournament.retries = damaged->retries;
        tournament.guesses = damaged->guesses;
      }
      if (tournament.phase != Phase::kEnded)
        std::cout << "Taking over the tournament in " << Printable(session.directory)
                  << ", played without runzelka so far.\n";
    }
  } else {
    Standing standing = WhatStands(earlier);
    if (standing == Standing::kUnfinished && !options.restart)
      throw Stop{kExitFailed, "an unfinished tournament stands in " +
                                  Printable(session.directory) +
                                  "; nothing was changed. Go on with it: runzelka --resume " +
                                  here + "; or throw it away and start anew: runzelka --restart " +
                                  here};
    if (PlayableArmies() == 0)
      throw Stop{kExitFailed, "there is no army file in " + Printable(session.directory) +
                                  " that can play (a name ending in .war, of at most 12 bytes, "
                                  "without blanks, commas or double quotes); nothing was created"};
    if (auto leftOut = ArmiesLeftOut()) std::cout << *leftOut << '\n';
    if (standing != Standing::kNothing) {
      if (auto kept = KeepOldReport())
        std::cout << "The report of the " << (standing == Standing::kFinished ? "" : "unfinished ")
                  << "tournament that stood here is kept as " << Printable(*kept) << ".\n";
    }
    tournament.zelka = BesideDriver("zelka");
    tournament.battle = BesideDriver("vantrel");
  }
  if (options.resume && !recordFile.distrust.empty())
    PassOverUntrustedPrograms(tournament, recordFile.distrust, zelka.has_value(),
                              battle.has_value(), launcher.has_value(), here);
  if (zelka) tournament.zelka = *zelka;
  if (battle) tournament.battle = *battle;
  if (launcher) tournament.launcher = *launcher;
  if (options.battleTimeout) tournament.battleTimeout = *options.battleTimeout;
  if (options.retries) tournament.retries = *options.retries;
  if (options.fast) tournament.fast = true;
  if (options.flush) tournament.flush = *options.flush;
  if (options.guesses) tournament.guesses = *options.guesses;
  if (options.jobs)
    tournament.jobs = *options.jobs > 0 ? *options.jobs
                                        : std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));

  try {
    if (tournament.phase != Phase::kEnded) {
      CheckProgram(tournament.zelka, "zelka");
      CheckProgram(tournament.battle, "the battle program");
    }
    RemoveLeftovers();
    RemoveWorkFolders();
    UseOwnFolder(kWorkDir);
    children.KeepNotesIn(kWorkDir);
    if (!options.resume) {
      // No record of a tournament before may come back after a power cut.
      StartRecordAfresh();
      Save(tournament);
    } else if (tournament.phase != Phase::kEnded) {
      std::cout << "Going on with the tournament in " << Printable(session.directory) << " at "
                << StepText(tournament) << ".\n";
      // What was read may not be on the disk yet, after a killed driver: it is, before anything
      // is written that relies on it.
      FlushEverything(tournament);
      if (tournament.phase == Phase::kZelka) {
        std::cout << "Rolling back the unfinished run of zelka.\n";
        RestoreFiles(kTournamentFiles, tournament.backedUp, tournament.backupDir);
      }
      Save(tournament);
      // The run before may have been cut off before it drew the page.
      if (tournament.phase != Phase::kStart) DrawBracket();
    }
    try {
      // A tournament over already only shows its report.
      if (tournament.phase != Phase::kEnded && tournament.jobs > 1)
        PlayAtOnce(session, children);
      else if (tournament.phase != Phase::kEnded)
        PlayOneAtATime(session, children);
    } catch (...) {
      RemoveWorkFolders();
      throw;
    }
    RemoveWorkFolders();
    DrawBracket();
    ShowReport(session);
    return kExitEnded;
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
