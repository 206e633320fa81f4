/*
 * Runs a shell in a private tmux server and lets tests drive it by keys and read its screen. Each
 * TmuxSession has its own socket name, starts the server and a bash pane in the constructor, waits
 * for the prompt, and kills the server in the destructor. zelka is launched through a script that
 * records the terminal settings, time and exit status and prints them on an end line;
 * WaitForZelkaEnd finds that line by the launch count LaunchLine last used. Screen reads go
 * through capture-pane, as plain text rows or as cells with their foreground colour, and WaitFor
 * polls them until a condition holds.
 */
#include "tests/tmux_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelka::testing {
namespace fs = std::filesystem;

namespace {

// The session name can be fixed because each instance has a server of its own.
constexpr char kSession[] = "zelka";
// The launch number and a space follow the mark, so "zelka-done 1 " does not match the line of
// launch 10.
constexpr char kEndMark[] = "zelka-done ";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct CommandResult {
  // Stays -1 when the command could not be spawned.
  int status = -1;
  std::string out;
};

// Our environment without the variables that tie tmux to a server the tests may run inside.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string setting = *entry;
    // rfind with position 0 is a prefix test, so only these exact variables are dropped.
    if (setting.rfind("TMUX=", 0) == 0 || setting.rfind("TMUX_PANE=", 0) == 0) continue;
    settings.push_back(setting);
  }
  return settings;
}

// `captureOutput` false: standard output goes nowhere. A command that starts the tmux server
// must not get our pipe, or the lasting server would keep it open and the read would not end.
CommandResult RunCommand(const std::vector<std::string>& args, bool captureOutput = true) {
  // The pipe is made even when output is not captured, so the closing and reading below run the
  // same way in both cases.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOutput)
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Closing both ends in the child after dup2 leaves standard output as its only write end.
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = OwnEnvironment();
  std::vector<char*> envp;
  for (auto& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child and anything that inherited
  // its standard output have closed it.
  close(pipeEnds[1]);
  CommandResult result;
  if (spawned != 0) {
    close(pipeEnds[0]);
    // A failed spawn gives status -1 and empty output.
    return result;
  }
  char buffer[4096];
  // Reads to end of file; EINTR retries, any other error stops with what was read so far.
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Same convention as a shell: 128 + signal for a killed command.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the final newline, so text ending in "\n" gives no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Single-quotes text for the shell; an embedded quote becomes '\'' so that it's gives 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

// Applies one SGR sequence's parameters to the foreground colour in force.
void ApplySgr(const std::string& parameters, std::string& foreground) {
  std::vector<std::string> codes;
  std::istringstream in(parameters);
  for (std::string code; std::getline(in, code, ';');) codes.push_back(code);
  // "ESC[m" with no parameters means a reset, like 0.
  if (codes.empty()) codes.push_back("0");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // An empty field, as in ";1", also counts as 0.
    int code = codes[i].empty() ? 0 : std::stoi(codes[i]);
    if (code == 0 || code == 39) {
      foreground = "default";
    } else if (code == 38 || code == 48) {
      // An extended colour: 5;n or 2;r;g;b follow.
      std::size_t count = i + 1 < codes.size() && codes[i + 1] == "5" ? 2 : 4;
      std::string colour = codes[i];
      for (std::size_t k = 1; k <= count && i + k < codes.size(); ++k) colour += ";" + codes[i + k];
      if (code == 38) foreground = colour;
      i += count;
    } else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
      // Basic and bright foreground codes are kept as their own number.
      foreground = codes[i];
    }
  }
}

// Splits at newlines into rows of cells, skipping every CSI sequence and applying only SGR ones;
// the colour carries on across rows because a newline does not reset it.
ScreenRows ParseColouredCapture(const std::string& capture) {
  ScreenRows rows(1);
  std::string foreground = "default";
  for (std::size_t i = 0; i < capture.size(); ++i) {
    char ch = capture[i];
    if (ch == '\n') {
      rows.emplace_back();
    } else if (ch == '\x1b' && i + 1 < capture.size() && capture[i + 1] == '[') {
      std::size_t final = i + 2;  // a CSI sequence ends with a byte from '@' to '~'
      while (final < capture.size() && (capture[final] < '@' || capture[final] > '~')) ++final;
      // An unterminated sequence at the end stops the parse.
      if (final == capture.size()) break;
      if (capture[final] == 'm') ApplySgr(capture.substr(i + 2, final - i - 2), foreground);
      i = final;
    } else {
      rows.back().push_back({ch, foreground});
    }
  }
  // The capture ends with a newline, which leaves one empty row behind.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

std::string UniqueSocketName() {
  // The process id keeps concurrent test processes apart; the shared counter keeps sessions within
  // one process apart.
  static std::atomic<int> counter{0};
  return "zelka-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

bool TmuxInstalled() { return RunCommand({"tmux", "-V"}).status == 0; }

std::string RowText(const std::vector<std::string>& rows, int row) {
  // Rows are 1-based; out of range gives "".
  if (row < 1 || row > static_cast<int>(rows.size())) return "";
  std::string text = rows[row - 1];
  // For an all-blank row find_last_not_of gives npos, and npos + 1 is 0, so everything is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TmuxSession::TmuxSession(const fs::path& dir) : socket_(UniqueSocketName()) {
  // The shell line of each launch stays short; the work is in this script. It runs zelka as
  // its child, so the interactive shell cannot mend the terminal before the check.
  std::string script = "run=$1; shift\n"
                       "before=$(stty -g)\n"
                       "start=$(date +%s%N)\n";
  script += Quoted(ProgramPath("zelka")) + " \"$@\"\n";
  script += "status=$?\n"
            "end=$(date +%s%N)\n"
            "if [ \"$(stty -g)\" = \"$before\" ]; then tty=same; else tty=changed; fi\n";
  // Writes "zelka-done <n> status=<s> ms=<m> tty=same|changed", the form WaitForZelkaEnd parses.
  script += std::string("echo \"") + kEndMark +
            "$run status=$status ms=$(( (end - start) / 1000000 )) tty=$tty\"\n";
  launcherDir_.Write("launch", script);
  // Empty HISTFILE keeps the tests out of history; PS1 '$ ' makes the prompt row read "$", which
  // the wait below and tests such as "$ q" rely on.
  std::string shell = "env HISTFILE= PS1='$ ' bash --norc --noprofile";
  // Output is not captured because this command starts the lasting server.
  CommandResult started =
      RunCommand({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", kSession, "-x",
                  std::to_string(kWidth), "-y", std::to_string(kHeight), "-c", dir.string(), shell},
                 false);
  if (started.status != 0) throw std::runtime_error("tmux new-session failed");
  if (!WaitFor([](const std::vector<std::string>& rows) { return RowText(rows, 1) == "$"; })) {
    // The destructor does not run when the constructor throws, so the server is killed here.
    Tmux({"kill-server"});
    throw std::runtime_error("the shell in tmux never showed its prompt");
  }
}

TmuxSession::~TmuxSession() { Tmux({"kill-server"}); }

std::string TmuxSession::Tmux(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"tmux", "-L", socket_};
  command.insert(command.end(), args.begin(), args.end());
  return RunCommand(command).out;
}

std::string TmuxSession::LaunchLine(const std::string& args, const std::string& environment) {
  // Counting here makes WaitForZelkaEnd look for the line of the latest launch only.
  ++launches_;
  std::string line = environment.empty() ? "" : environment + " ";
  return line + "sh " + Quoted((launcherDir_.path() / "launch").string()) + " " +
         std::to_string(launches_) + (args.empty() ? "" : " " + args);
}

void TmuxSession::StartZelka(const std::string& args, const std::string& environment) {
  Type(LaunchLine(args, environment));
  Press("Enter");
}

void TmuxSession::StartZelkaThenType(const std::string& args, const std::string& keys) {
  // One tmux call with ";"-separated commands delivers line, Enter and keys back to back.
  Tmux({"send-keys", "-t", kSession, "-l", "--", LaunchLine(args, ""), ";",  //
        "send-keys", "-t", kSession, "Enter", ";",                            //
        "send-keys", "-t", kSession, "-l", "--", keys});
}

std::optional<ZelkaEnd> TmuxSession::WaitForZelkaEnd(double seconds) {
  std::string mark = kEndMark + std::to_string(launches_) + " ";
  std::optional<ZelkaEnd> end;
  WaitFor(
      [&](const std::vector<std::string>& rows) {
        for (const auto& row : rows) {
          std::size_t at = row.find(mark);
          if (at == std::string::npos) continue;
          ZelkaEnd found;
          // Sixteen bytes hold the %15s word and its terminator.
          char tty[16] = {};
          if (std::sscanf(row.c_str() + at + mark.size(), "status=%d ms=%d tty=%15s", &found.status,
                          &found.milliseconds, tty) != 3)
            continue;
          found.terminalSame = std::string(tty) == "same";
          end = found;
          return true;
        }
        return false;
      },
      seconds);
  return end;
}

// -l types words such as "Enter" as text; "--" keeps text starting with '-' from being read as
// options.
void TmuxSession::Type(const std::string& text) { Tmux({"send-keys", "-t", kSession, "-l", "--", text}); }

void TmuxSession::Press(const std::string& key) { Tmux({"send-keys", "-t", kSession, key}); }

std::string TmuxSession::Display(const std::string& format) {
  std::string shown = Tmux({"display-message", "-p", "-t", kSession, format});
  // tmux ends the printed value with a newline.
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return shown;
}

std::vector<std::string> TmuxSession::Rows() {
  return SplitLines(Tmux({"capture-pane", "-p", "-t", kSession}));
}

ScreenRows TmuxSession::ColouredRows() {
  // -e keeps the escape sequences, and -N keeps trailing spaces so blank cells are present.
  return ParseColouredCapture(Tmux({"capture-pane", "-p", "-e", "-N", "-t", kSession}));
}

bool TmuxSession::WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready,
                          double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The screen is checked at least once, even with a zero timeout.
    if (ready(Rows())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool TmuxSession::WaitForText(const std::string& text, double seconds) {
  return WaitFor(
      [&](const std::vector<std::string>& rows) {
        for (const auto& row : rows)
          if (row.find(text) != std::string::npos) return true;
        return false;
      },
      seconds);
}

std::optional<pid_t> TmuxSession::ZelkaPid() {
  // pane_pid is the pane's shell, which leads the session; its pid is that session's id.
  std::string paneSession = Display("#{pane_pid}");
  // Every process started in the pane stays in the session its shell leads.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;
    // The last ')' ends the command name even if the name holds one; state, parent, group and
    // session follow it.
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "zelka") continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    // The first zelka process found in the pane's session is returned.
    if (session == paneSession) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

}  // namespace zelka::testing
