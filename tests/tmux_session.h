#pragma once
// A shell in a private tmux server, for tests that run zelka in a real terminal and look at
// the screen the way a user would.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace zelka::testing {

bool TmuxInstalled();

// One cell as capture-pane shows it: the character and the foreground colour in force for it,
// as its SGR parameters ("38;2;255;255;85") or "default".
struct ScreenCell {
  char ch = ' ';
  std::string foreground = "default";
};
using ScreenRows = std::vector<std::vector<ScreenCell>>;  // [row - 1][column - 1]

// The text of a row (1-based), trailing blanks dropped; empty past the last row.
std::string RowText(const std::vector<std::string>& rows, int row);

// How one launch of zelka ended, as the launching shell saw it.
struct ZelkaEnd {
  int status = -1;
  int milliseconds = -1;      // from just before zelka started to just after it ended
  bool terminalSame = false;  // terminal settings afterwards equal to those before
};

class TmuxSession {
 public:
  static constexpr int kWidth = 100;
  static constexpr int kHeight = 32;

  // bash, without start-up files, in a kWidth x kHeight pane whose directory is `dir`.
  explicit TmuxSession(const std::filesystem::path& dir);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Types a line running zelka with `args` (shell words) after the `environment` settings
  // (NAME=value ...); the shell reports its end in a line that WaitForZelkaEnd reads.
  void StartZelka(const std::string& args, const std::string& environment = "");
  // The same line followed by `keys` in one delivery, so the keys are queued before zelka runs.
  void StartZelkaThenType(const std::string& args, const std::string& keys);
  std::optional<ZelkaEnd> WaitForZelkaEnd(double seconds = 10);

  void Type(const std::string& text);  // literal characters
  void Press(const std::string& key);  // a tmux key name: Enter, C-c
  std::string Display(const std::string& format);
  std::vector<std::string> Rows();
  ScreenRows ColouredRows();
  // Polls the screen until `ready` holds for its rows; false once `seconds` have passed.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready,
               double seconds = 10);
  // Waits until some row holds `text`.
  bool WaitForText(const std::string& text, double seconds = 10);
  // The zelka process running in the pane, if there is one.
  std::optional<pid_t> ZelkaPid();

 private:
  std::string Tmux(const std::vector<std::string>& args);
  std::string LaunchLine(const std::string& args, const std::string& environment);

  std::string socket_;
  ScratchDir launcherDir_;
  int launches_ = 0;
};

}  // namespace zelka::testing
