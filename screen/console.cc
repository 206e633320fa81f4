#include "screen/console.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "files/text_value_file.h"

namespace zelka {
namespace {

constexpr std::size_t kLongestTypedLine = 255;
constexpr char kCtrlC = 3;
constexpr char kBackspace = 8;
constexpr char kEscape = 27;
constexpr char kDelete = 127;

}  // namespace

std::string Grid::RowText(int row) const {
  std::string text;
  for (const Cell& cell : cells[row - 1]) text += cell.ch;
  return text;
}

Console::Console(ScreenDevice& device, Keyboard& keyboard, bool noPause)
    : device_(device), keyboard_(keyboard), noPause_(noPause) {}

void Console::SetUpScreen() {
  grid_ = Grid{};
  device_.Open();
  Refresh();
}

void Console::RestoreScreen() { device_.Close(); }

void Console::SetTextColour(int colour) {
  if (colour < 0 || colour > 15) throw Failure("colour " + std::to_string(colour) + " is not one of the 16");
  grid_.colour = colour;
}

void Console::ClearScreen() {
  int colour = grid_.colour;
  grid_ = Grid{};
  grid_.colour = colour;
  Refresh();
}

void Console::PlaceCursor(int row, int column) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns)
    throw Failure("cursor position " + std::to_string(row) + "," + std::to_string(column) +
                  " is off the screen");
  grid_.row = row;
  grid_.column = column;
  Refresh();
}

void Console::ShowText(const std::string& text) {
  Fit(text.size());
  PutText(text);
  Refresh();
}

void Console::ShowLine(const std::string& text) {
  Fit(text.size());
  PutText(text);
  NewLine();
  Refresh();
}

void Console::ShowNumber(float value) { ShowText(PrintedNumber(value)); }

void Console::ShowNumberLine(float value) { ShowLine(PrintedNumber(value)); }

void Console::Pause(int seconds) {
  if (!keyboard_.Interactive()) return;
  if (seconds == 0) {
    keyboard_.WaitForNewKey(std::nullopt);
    return;
  }
  if (noPause_) return;
  keyboard_.WaitForNewKey(PauseTicks(seconds) / kTicksPerSecond);
}

void Console::DiscardKey() {
  // A script holds lines for prompts, not keys to throw away.
  if (!keyboard_.TypesLines()) keyboard_.TakePendingKey();
}

float Console::PromptNumber(const std::string& prompt) {
  for (;;) {
    PutText(prompt);
    Refresh();
    std::string line = TypeLine();
    NewLine();
    TypedNumber typed = InterpretTypedLine(line);
    if (typed.outcome == TypedNumberOutcome::kAccepted) {
      Refresh();
      return typed.value;
    }
    if (typed.outcome == TypedNumberOutcome::kOverflow) {
      NewLine();
      PutText("Overflow");
    }
    NewLine();
    PutText("Redo from start");
    NewLine();
  }
}

void Console::Put(char ch) {
  if (grid_.column > kColumns) AdvanceRow();
  grid_.cells[grid_.row - 1][grid_.column - 1] = {ch, static_cast<std::uint8_t>(grid_.colour)};
  ++grid_.column;
  device_.Character(ch);
}

void Console::PutText(const std::string& text) {
  for (char ch : text) Put(ch);
}

// A line end below the scrolling area (the cursor placed on row 30) also scrolls it, and the
// cursor comes back to its last row.
void Console::AdvanceRow() {
  grid_.column = 1;
  if (grid_.row < kLastScrollRow) {
    ++grid_.row;
    return;
  }
  auto& cells = grid_.cells;
  std::move(cells.begin() + 1, cells.begin() + kLastScrollRow, cells.begin());
  cells[kLastScrollRow - 1].fill(Cell{});
  grid_.row = kLastScrollRow;
}

void Console::NewLine() {
  AdvanceRow();
  device_.LineEnd();
}

void Console::Fit(std::size_t length) {
  std::size_t room = static_cast<std::size_t>(kColumns + 1 - grid_.column);
  if (grid_.column != 1 && length > room) NewLine();
}

void Console::Refresh() { device_.Refresh(grid_); }

std::string Console::TypeLine() {
  std::string line;
  if (keyboard_.TypesLines()) {
    std::optional<std::string> script = keyboard_.ReadTypedLine();
    if (!script) EndOfInput();
    for (char ch : *script)
      if (TypeKey(line, std::string(1, ch))) break;
    return line;
  }
  for (;;) {
    std::optional<std::string> key = keyboard_.ReadKey();
    if (!key) EndOfInput();
    if (TypeKey(line, *key)) return line;
  }
}

// Applies one key to the line being typed; true when it ends the line.
bool Console::TypeKey(std::string& line, const std::string& key) {
  if (key.size() != 1) return false;  // cursor and function keys do not edit this line
  char ch = key[0];
  switch (ch) {
    case kCtrlC:
      Interrupt();
    case '\r':
    case '\n':
      return true;
    case kBackspace:
    case kDelete:
      if (!line.empty()) {
        line.pop_back();
        EraseBehindCursor();
      }
      break;
    case kEscape:
      for (; !line.empty(); line.pop_back()) EraseBehindCursor();
      break;
    default:
      if (static_cast<unsigned char>(ch) < ' ') break;
      if (line.size() == kLongestTypedLine) {
        device_.Beep();
      } else {
        line += ch;
        Put(ch);
      }
  }
  Refresh();
  return false;
}

// Only typed characters are erased, so the one in front of the cursor is on this row or, when
// the line wrapped, in the last column of the row above.
void Console::EraseBehindCursor() {
  if (grid_.column > 1) {
    --grid_.column;
  } else {
    --grid_.row;
    grid_.column = kColumns;
  }
  grid_.cells[grid_.row - 1][grid_.column - 1] = Cell{};
}

void Console::Interrupt() {
  while (keyboard_.TakePendingKey()) {
  }
  PutText("*Break*");
  NewLine();
  PutText("Hit any key to return to system");
  Refresh();
  // The key that lets the run end is taken, so it does not reach the shell.
  if (keyboard_.Interactive()) keyboard_.ReadKey();
  throw Break{};
}

void Console::EndOfInput() {
  PutText("*Break*");
  NewLine();
  Refresh();
  throw Break{};
}

int PauseTicks(int seconds) { return 18 * seconds + (seconds + 2) / 5; }

TypedNumber InterpretTypedLine(const std::string& line) {
  std::string packed;
  std::copy_if(line.begin(), line.end(), std::back_inserter(packed), [](char ch) { return ch != ' '; });
  if (packed.empty()) return {TypedNumberOutcome::kAccepted, 0};
  DecimalPrefix number = ParseDecimalPrefix(packed);
  if (number.length == 0 || number.length != packed.size()) return {TypedNumberOutcome::kRejected, 0};
  // A value no float can hold is refused like one beyond the double range.
  if (number.overflow || std::isinf(number.value)) return {TypedNumberOutcome::kOverflow, 0};
  return {TypedNumberOutcome::kAccepted, number.single};
}

}  // namespace zelka
