/*
 * Turns the driver's command line into Options and finds the programs it names. ParseOptions reads
 * the words once: fixed flags set booleans, and a word that SettingOfOption knows is handed to
 * that setting's fromOption, with the next word as its value unless the setting is a flag. Each
 * accepted setting's key is recorded in given.keys, and a bare word names the directory.
 * Contradicting flags are refused once every word is read. ResolveGiven runs later on the parsed
 * settings: it makes the named programs and the launcher's first word absolute with
 * ResolveProgram, and turns jobs 0 into the online core count. Every error leaves as a thrown Stop
 * carrying a usage or failure status.
 */
#include "outside/runzelka/options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "outside/runzelka/text.h"

namespace runzelka {

namespace fs = std::filesystem;

// Shown as it stands for -h or --help; the exit statuses it lists are kExitEnded, kExitFailed,
// kExitUsage and the 128 plus the signal that Interrupted returns.
const std::string_view kHelp = R"(Usage: runzelka [OPTIONS] [DIR]
       runzelka --bracket [--json] [DIR]

Plays a ZELKA tournament between the army files (*.war) in DIR, the current
directory when none is named: zelka starts it, then each battle that trun.bat
asks for is fought and zelka continues, until zelka writes final.dat. At the
end the report tstats.dat and the winner are shown.

Options:
  --resume                  go on with the tournament that stopped in DIR
                            (Ctrl-C, a failed step, a crash, or played by
                            hand with zelka so far) from where it stands;
                            options given again replace the earlier ones
  --restart                 throw away the unfinished tournament in DIR and
                            start a new one
  --resume-or-start         go on with the tournament in DIR as --resume does,
                            start one where none stands, and where one is over
                            only show its report: one command for a batch
                            script that may be run again and again
  -j N, --jobs N            fight up to N battles at the same time (0: one per
                            core; default 1); the tournament ends the same
  --no-guesses              with more than one job, fight only the battles the
                            tournament is sure to need, never one on a tally
                            a round may still come to (--guesses: do, the
                            default)
  --launcher "WORDS"        start every battle as these words followed by the
                            battle program and its words, e.g.
                            --launcher "srun --quiet -n1" for a Slurm cluster
  --fast                    no pauses: ZELKA_NO_PAUSE=1 for zelka and
                            VANTREL_FAST=1 for the battle program
  --battle PROGRAM          the battle program run for the word vantrel in
                            trun.bat (default: the vantrel beside runzelka)
  --zelka PROGRAM           the ZELKA program (default: the zelka beside runzelka)
  --battle-timeout SECONDS  stop a battle that runs longer (default: 600)
  --flush full|off          full (the default): a power cut loses nothing;
                            off: nothing is flushed to the disk, which is
                            quicker, and a killed program is still survived
  --flush-delay SECONDS|off
                            with full flushes, a checkpoint at most this
                            often (default: 5): a power cut costs at most
                            the battles of the last SECONDS, fought again;
                            off: a checkpoint at every run of zelka
  --retries N               fight a battle again up to N times when it fails,
                            leaves no result or is killed by a signal, before
                            the tournament stops there (default: 2)
  --bracket                 show the bracket of the tournament in DIR and
                            change nothing
  --json                    with --bracket: the bracket as one JSON document
  --version                 show the version
  -h, --help                show this text

A new tournament does not start where an unfinished one stands: go on with
--resume, or throw it away with --restart. Where a finished one stands, its
report is kept as tstats-DATE-TIME.dat. tconf.dat (video mode 1, 3 battles
per round) and batstat.dat are created when missing. trun.bat is never given
to a shell: only "echo off" and a vantrel battle line are run. runzelka keeps
its own record in DIR (runzelka.dat and the folder runzelka.bak), draws the
bracket into bracket.html, and with more than one job fights battles in
runzelka.work and keeps what zelka and the battles show in runzelka.log.

Exit status: 0 the tournament ended; 1 a step failed (every file is left as
it is, and --resume goes on) or nothing could start; 2 a wrong command line;
130 stopped by Ctrl-C, 143 by SIGTERM, 129 by SIGHUP: every battle is
stopped, and --resume goes on.
)";

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool directoryNamed = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the word after the option and moves i past it, so the loop never reads that value as
    // an option or a directory; an option given as the last word throws, e.g. a trailing "--jobs"
    // gives "--jobs needs a value".
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Stop{kExitUsage, arg + " needs a value"};
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--resume") {
      options.resume = true;
    } else if (arg == "--resume-or-start") {
      options.resumeOrStart = true;
    } else if (arg == "--restart") {
      options.restart = true;
    } else if (arg == "--bracket") {
      options.bracket = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (const Setting* setting = SettingOfOption(arg)) {
      std::string given = setting->flag ? "" : value();
      if (auto error = setting->fromOption(arg, given, options.given.values))
        throw Stop{kExitUsage, *error};
      options.given.keys.insert(setting->key);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw Stop{kExitUsage, "unknown option " + arg};
    } else if (directoryNamed) {
      throw Stop{kExitUsage, "only one directory can be named"};
    } else {
      options.directory = arg;
      directoryNamed = true;
    }
  }
  // The combinations are checked only after the loop, so the order of the flags on the line does
  // not matter.
  if (options.resume && options.restart)
    throw Stop{kExitUsage, "--resume and --restart cannot go together"};
  if (options.json && !options.bracket) throw Stop{kExitUsage, "--json goes only with --bracket"};
  if (options.resumeOrStart && (options.resume || options.restart))
    throw Stop{kExitUsage, "--resume-or-start goes with neither --resume nor --restart"};
  return options;
}

std::string ResolveProgram(const std::string& name) {
  if (name.empty()) throw Stop{kExitUsage, "a program name cannot be empty"};
  if (name.find_first_of("\r\n") != std::string::npos)
    throw Stop{kExitUsage, "a program name cannot hold a line break"};
  // Any slash makes it a path from the current directory: "./bin/../zelka" becomes an absolute
  // path with the ".." removed lexically. Nothing checks here that the file exists or can be run.
  if (name.find('/') != std::string::npos) return fs::absolute(name).lexically_normal().string();
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as an empty string. The first entry holding an executable of that
  // name wins; that result is made absolute but, unlike the slash case, is not normalised.
  for (const auto& dir : SplitOn(path ? path : "", ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).string();
  }
  // A well-formed name that is simply not found is a failure, not a usage error.
  throw Stop{kExitFailed, "cannot find the program " + name + " on the PATH"};
}

std::string BesideDriver(const std::string& name) {
  std::error_code error;
  // /proc/self/exe links to the running executable itself, so the name is looked for beside the
  // real binary, not beside argv[0] or a symlink to it.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Stop{kExitFailed, "cannot find out where runzelka lies: " + error.message()};
  return (self.parent_path() / name).string();
}

void CheckProgram(const std::string& path, std::string_view role) {
  // errno is the one set by access, so the message gives its reason, e.g. no such file or
  // permission denied.
  if (access(path.c_str(), X_OK) != 0)
    throw Stop{kExitFailed, "cannot run " + std::string(role) + " " + path + ": " +
                                std::strerror(errno)};
}

void ResolveGiven(GivenSettings& given) {
  Settings& values = given.values;
  // Programs not named on this command line are left as they are.
  if (given.keys.contains("zelka")) values.zelka = ResolveProgram(values.zelka);
  if (given.keys.contains("battle")) values.battle = ResolveProgram(values.battle);
  // Only the launcher's first word is a program: in "srun --quiet -n1", srun becomes an absolute
  // path and the other words stay as given.
  if (!values.launcher.empty()) values.launcher[0] = ResolveProgram(values.launcher[0]);
  // sysconf gives -1 when it cannot tell, and the max keeps at least one job.
  if (values.jobs == 0) values.jobs = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace runzelka
