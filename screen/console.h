#pragma once
// The console: an 80 x 30 text grid in 16 colours, kept in memory and shown on a device, and
// the keyboard with its pauses and typed numbers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "files/disk.h"

namespace zelka {

constexpr int kColumns = 80;
constexpr int kRows = 30;
constexpr int kLastScrollRow = 29;  // row 30 never scrolls

constexpr int kLightBlue = 9;
constexpr int kLightRed = 12;
constexpr int kYellow = 14;
constexpr int kBrightWhite = 15;

struct Cell {
  char ch = ' ';
  std::uint8_t colour = 0;
};

struct Grid {
  std::array<std::array<Cell, kColumns>, kRows> cells{};  // [row - 1][column - 1]
  int row = 1;
  int column = 1;  // kColumns + 1 after a character in the last column: the next one wraps
  int colour = kBrightWhite;

  // The characters of a row (1-based), trailing blanks kept.
  std::string RowText(int row) const;
};

// Where the grid is seen: a terminal redraws it, a stream receives the characters in order.
class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;
  virtual void Open() = 0;   // may throw Failure
  virtual void Close() = 0;  // safe to call twice
  virtual void Character(char ch) = 0;
  virtual void LineEnd() = 0;
  virtual void Refresh(const Grid& grid) = 0;
  virtual void Beep() = 0;
};

// One key is one byte or one escape sequence. Ctrl-C is the byte 3.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Keys can be waited for: standard input and output are both terminals.
  virtual bool Interactive() = 0;
  // Waits until a key arrives that was not pending when the wait began, or until `seconds`
  // pass (none: no limit). Consumes nothing.
  virtual void WaitForNewKey(std::optional<double> seconds) = 0;
  // Takes the first pending key without waiting.
  virtual std::optional<std::string> TakePendingKey() = 0;
  // Takes the next key, waiting for it; none when input has ended.
  virtual std::optional<std::string> ReadKey() = 0;
  // Input is a script of typed lines rather than keys.
  virtual bool TypesLines() = 0;
  // The next typed line (LF or CR LF ends it); none at the end of input.
  virtual std::optional<std::string> ReadTypedLine() = 0;
};

// Ctrl-C, or the end of a script, during a typed number: the run ends with nothing written.
struct Break {};

class Console {
 public:
  Console(ScreenDevice& device, Keyboard& keyboard, bool noPause);

  void SetUpScreen();
  void RestoreScreen();
  void SetTextColour(int colour);
  void ClearScreen();
  void PlaceCursor(int row, int column);
  void ShowText(const std::string& text);
  void ShowLine(const std::string& text);
  void ShowNumber(float value);
  void ShowNumberLine(float value);
  void Pause(int seconds);
  void DiscardKey();
  // Throws Break on Ctrl-C or the end of a script, after showing "*Break*".
  float PromptNumber(const std::string& prompt);

  const Grid& grid() const { return grid_; }

 private:
  void Put(char ch);
  void PutText(const std::string& text);
  void AdvanceRow();
  void NewLine();
  void Fit(std::size_t length);
  void Refresh();
  std::string TypeLine();
  bool TypeKey(std::string& line, const std::string& key);
  void EraseBehindCursor();
  [[noreturn]] void Interrupt();
  [[noreturn]] void EndOfInput();

  ScreenDevice& device_;
  Keyboard& keyboard_;
  bool noPause_;
  Grid grid_;
};

// The PC timer's ticks for a pause of whole seconds: 18 per second and a fifth rounded.
int PauseTicks(int seconds);
constexpr double kTicksPerSecond = 18.2065;

// A typed line as a number: blanks ignored anywhere, only a number and the line end.
enum class TypedNumberOutcome { kAccepted, kRejected, kOverflow };
struct TypedNumber {
  TypedNumberOutcome outcome;
  float value;
};
TypedNumber InterpretTypedLine(const std::string& line);

}  // namespace zelka
