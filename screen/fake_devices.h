#pragma once
// Stand-ins for the screen and the keyboard: tests script the keys and typed lines, and read
// back what was shown and how long the run waited.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "screen/console.h"

namespace zelka::testing {

struct FakeScreen : ScreenDevice {
  std::string transcript;  // the characters shown, '\n' for each line end
  int opens = 0;
  int closes = 0;
  int beeps = 0;
  bool refusesToOpen = false;  // a display that cannot be switched to the grid

  void Open() override {
    if (refusesToOpen) throw Failure("display refused the text grid");
    ++opens;
  }
  void Close() override { ++closes; }
  void Character(char ch) override { transcript += ch; }
  void LineEnd() override { transcript += '\n'; }
  void Refresh(const Grid&) override {}
  void Beep() override { ++beeps; }
};

struct FakeKeyboard : Keyboard {
  bool interactive = true;
  bool typesLines = false;
  std::deque<std::string> pending;   // keys typed before now, first one first
  std::deque<std::string> arriving;  // keys typed later: a wait, or a read with none pending,
                                     // lets the next one arrive
  std::deque<std::string> lines;     // the script of typed lines, when typesLines
  std::vector<std::optional<double>> waits;  // the seconds of each wait; none: until a key

  // Each byte one key, typed before now.
  void TypeAhead(const std::string& bytes) {
    for (char ch : bytes) pending.emplace_back(1, ch);
  }

  bool Interactive() override { return interactive; }
  void WaitForNewKey(std::optional<double> seconds) override {
    waits.push_back(seconds);
    LetOneArrive();
  }
  std::optional<std::string> TakePendingKey() override { return Take(pending); }
  std::optional<std::string> ReadKey() override {
    if (pending.empty()) LetOneArrive();
    return Take(pending);
  }
  bool TypesLines() override { return typesLines; }
  std::optional<std::string> ReadTypedLine() override { return Take(lines); }

 private:
  void LetOneArrive() {
    if (auto key = Take(arriving)) pending.push_back(*key);
  }
  static std::optional<std::string> Take(std::deque<std::string>& queue) {
    if (queue.empty()) return std::nullopt;
    std::string first = queue.front();
    queue.pop_front();
    return first;
  }
};

}  // namespace zelka::testing
