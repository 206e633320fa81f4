#include "screen/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

namespace zelka {
namespace {

struct Rgb {
  int red, green, blue;
};

// The PC's 16 text colours.
constexpr std::array<Rgb, 16> kPalette = {{
    {0, 0, 0},       {0, 0, 170},     {0, 170, 0},     {0, 170, 170},
    {170, 0, 0},     {170, 0, 170},   {170, 85, 0},    {170, 170, 170},
    {85, 85, 85},    {85, 85, 255},   {85, 255, 85},   {85, 255, 255},
    {255, 85, 85},   {255, 85, 255},  {255, 255, 85},  {255, 255, 255},
}};

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";
// Plain attributes, cursor shown, the shell's own screen back.
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr char kEscape = 27;
constexpr int kSequenceGapMs = 50;  // longer than any gap inside one key's escape sequence
constexpr int kPollMs = 5;

// What the signal handler needs to put the terminal back, kept where it can reach it.
termios savedInputMode;
volatile sig_atomic_t inputIsRaw = 0;
volatile sig_atomic_t screenIsShown = 0;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the view is lost, nothing to save
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void PutTerminalBack(int signal) {
  if (screenIsShown) WriteAll(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
  if (inputIsRaw) tcsetattr(STDIN_FILENO, TCSANOW, &savedInputMode);
  ::signal(signal, SIG_DFL);
  raise(signal);  // delivered when the handler returns: the run ends as the signal meant
}

void GuardAgainstSignals() {
  static bool guarded = false;
  if (guarded) return;
  guarded = true;
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // as under nohup: stay deaf to it
    struct sigaction handler {};
    handler.sa_handler = PutTerminalBack;
    sigemptyset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

// Keys one by one, unechoed, Ctrl-C as a byte. TCSANOW: keys typed ahead stay queued.
void TakeOverInput() {
  if (inputIsRaw || tcgetattr(STDIN_FILENO, &savedInputMode) != 0) return;
  GuardAgainstSignals();
  termios raw = savedInputMode;
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  inputIsRaw = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void GiveBackInput() {
  if (!inputIsRaw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedInputMode);
  inputIsRaw = 0;
}

struct TerminalSize {
  int rows = kRows;
  int columns = kColumns;
  bool operator==(const TerminalSize&) const = default;
};

TerminalSize SizeOf(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return {};
  return {size.ws_row, size.ws_col};
}

std::string MoveTo(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string Pen(int colour) {
  const Rgb& rgb = kPalette[colour];
  return "\x1b[38;2;" + std::to_string(rgb.red) + ";" + std::to_string(rgb.green) + ";" +
         std::to_string(rgb.blue) + ";48;2;0;0;0m";
}

// Control bytes and bytes past ASCII would be commands or broken characters to the terminal.
char Drawable(char ch) { return ch >= ' ' && ch <= '~' ? ch : '?'; }

bool SameCell(const Cell& a, const Cell& b) { return a.ch == b.ch && a.colour == b.colour; }

// The grid drawn on standard output, redrawing only the cells that changed.
class TerminalScreen : public ScreenDevice {
 public:
  explicit TerminalScreen(bool rawKeyboard) : rawKeyboard_(rawKeyboard) {}
  ~TerminalScreen() override { Close(); }

  void Open() override {
    if (open_) return;
    if (rawKeyboard_) TakeOverInput();
    GuardAgainstSignals();
    screenIsShown = 1;
    WriteAll(STDOUT_FILENO, kEnterScreen, sizeof kEnterScreen - 1);
    open_ = true;
    drawnValid_ = false;
  }

  void Close() override {
    if (!open_) return;
    WriteAll(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
    screenIsShown = 0;
    GiveBackInput();
    open_ = false;
  }

  void Character(char) override {}
  void LineEnd() override {}

  void Refresh(const Grid& grid) override {
    if (!open_) return;
    TerminalSize size = SizeOf(STDOUT_FILENO);
    std::string out = "\x1b[?25l";
    if (!drawnValid_ || size != drawnSize_) {
      out += Pen(0) + "\x1b[H\x1b[2J";
      pen_ = 0;
      drawnValid_ = false;
    }
    int rows = std::min(kRows, size.rows);
    int columns = std::min(kColumns, size.columns);
    for (int row = 1; row <= rows; ++row) {
      int terminalColumn = 0;  // where the terminal's cursor stands in this row, 0: elsewhere
      for (int column = 1; column <= columns; ++column) {
        const Cell& cell = grid.cells[row - 1][column - 1];
        if (drawnValid_ && SameCell(cell, drawn_.cells[row - 1][column - 1])) continue;
        if (terminalColumn != column) out += MoveTo(row, column);
        if (cell.colour != pen_) {
          out += Pen(cell.colour);
          pen_ = cell.colour;
        }
        out += Drawable(cell.ch);
        terminalColumn = column + 1;
      }
    }
    out += MoveTo(grid.row, std::min(grid.column, kColumns)) + "\x1b[?25h";
    WriteAll(STDOUT_FILENO, out.data(), out.size());
    drawn_ = grid;
    drawnSize_ = size;
    drawnValid_ = true;
  }

  void Beep() override {
    if (open_) WriteAll(STDOUT_FILENO, "\a", 1);
  }

 private:
  bool rawKeyboard_;
  bool open_ = false;
  Grid drawn_;
  bool drawnValid_ = false;
  TerminalSize drawnSize_;
  int pen_ = 0;
};

// The characters shown, in order, to output that is no terminal.
class StreamScreen : public ScreenDevice {
 public:
  StreamScreen(int fd, bool rawKeyboard) : fd_(fd), rawKeyboard_(rawKeyboard) {}
  ~StreamScreen() override { Close(); }

  void Open() override {
    if (rawKeyboard_ && !open_) TakeOverInput();
    open_ = true;
  }

  void Close() override {
    Flush();
    if (rawKeyboard_ && open_) GiveBackInput();
    open_ = false;
  }

  void Character(char ch) override { held_ += ch; }
  void LineEnd() override { held_ += '\n'; }
  void Refresh(const Grid&) override { Flush(); }
  void Beep() override {}

 private:
  void Flush() {
    WriteAll(fd_, held_.data(), held_.size());
    held_.clear();
  }

  int fd_;
  bool rawKeyboard_;
  bool open_ = false;
  std::string held_;
};

// Keys from a terminal in raw mode. Pauses only look at the queue, so no key is taken that the
// run does not use; the rest stay for the shell.
class TerminalKeyboard : public Keyboard {
 public:
  TerminalKeyboard(int fd, bool interactive) : fd_(fd), interactive_(interactive) {}

  bool Interactive() override { return interactive_; }

  void WaitForNewKey(std::optional<double> seconds) override {
    auto start = std::chrono::steady_clock::now();
    int seen = QueuedBytes();
    for (;;) {
      int queued = QueuedBytes();
      if (queued < 0 || queued > seen) return;
      seen = queued;
      int sleepMs = kPollMs;
      if (seconds) {
        std::chrono::duration<double, std::milli> left =
            std::chrono::duration<double>(*seconds) - (std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) return;
        sleepMs = std::min(kPollMs, static_cast<int>(std::ceil(left.count())));
      }
      poll(nullptr, 0, sleepMs);
    }
  }

  std::optional<std::string> TakePendingKey() override {
    if (QueuedBytes() <= 0) return std::nullopt;
    return ReadOneKey();
  }

  std::optional<std::string> ReadKey() override { return ReadOneKey(); }
  bool TypesLines() override { return false; }
  std::optional<std::string> ReadTypedLine() override { return std::nullopt; }

 private:
  int QueuedBytes() {
    int queued = 0;
    return ioctl(fd_, FIONREAD, &queued) == 0 ? queued : -1;
  }

  // One byte, waiting at most `timeoutMs` when given; none at the end of input or time.
  std::optional<char> ReadByte(std::optional<int> timeoutMs) {
    for (;;) {
      if (timeoutMs) {
        pollfd input{fd_, POLLIN, 0};
        int ready = poll(&input, 1, *timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
      }
      char byte;
      ssize_t got = read(fd_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return std::nullopt;
      return byte;
    }
  }

  // A key is one byte, or Esc with what follows it at once: a CSI sequence up to its final
  // byte, an SS3 sequence, or one byte (Alt and a key).
  std::optional<std::string> ReadOneKey() {
    std::optional<char> first = ReadByte(std::nullopt);
    if (!first) return std::nullopt;
    std::string key(1, *first);
    if (*first != kEscape) return key;
    std::optional<char> second = ReadByte(kSequenceGapMs);
    if (!second) return key;
    key += *second;
    if (*second == '[') {
      while (std::optional<char> next = ReadByte(kSequenceGapMs)) {
        key += *next;
        if (*next >= 0x40 && *next <= 0x7e) break;
      }
    } else if (*second == 'O') {
      if (std::optional<char> final = ReadByte(kSequenceGapMs)) key += *final;
    }
    return key;
  }

  int fd_;
  bool interactive_;
};

// Typed lines from a pipe or file, read a byte at a time so that whatever follows the line
// stays for whoever reads the input next.
class ScriptKeyboard : public Keyboard {
 public:
  explicit ScriptKeyboard(int fd) : fd_(fd) {}

  bool Interactive() override { return false; }
  void WaitForNewKey(std::optional<double>) override {}
  std::optional<std::string> TakePendingKey() override { return std::nullopt; }
  std::optional<std::string> ReadKey() override { return std::nullopt; }
  bool TypesLines() override { return true; }

  std::optional<std::string> ReadTypedLine() override {
    std::string line;
    bool gotAny = false;
    for (;;) {
      char byte;
      ssize_t got = read(fd_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) break;
      gotAny = true;
      if (byte == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        break;
      }
      line += byte;
    }
    if (!gotAny) return std::nullopt;
    return line;
  }

 private:
  int fd_;
};

}  // namespace

ConsoleDevices OpenStandardConsole() {
  bool inputIsTerminal = isatty(STDIN_FILENO) == 1;
  bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
  ConsoleDevices devices;
  if (outputIsTerminal)
    devices.screen = std::make_unique<TerminalScreen>(inputIsTerminal);
  else
    devices.screen = std::make_unique<StreamScreen>(STDOUT_FILENO, inputIsTerminal);
  if (inputIsTerminal)
    devices.keyboard = std::make_unique<TerminalKeyboard>(STDIN_FILENO, outputIsTerminal);
  else
    devices.keyboard = std::make_unique<ScriptKeyboard>(STDIN_FILENO);
  return devices;
}

std::unique_ptr<ScreenDevice> MakeStreamScreen(int fd) {
  return std::make_unique<StreamScreen>(fd, false);
}

std::unique_ptr<Keyboard> MakeTerminalKeyboard(int fd, bool interactive) {
  return std::make_unique<TerminalKeyboard>(fd, interactive);
}

std::unique_ptr<Keyboard> MakeScriptKeyboard(int fd) { return std::make_unique<ScriptKeyboard>(fd); }

}  // namespace zelka
