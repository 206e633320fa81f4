/*
 * Tests of the console, in three layers. The grid, line fitting, scrolling, numbers, pauses and
 * typed-number editing are checked against FakeScreen and FakeKeyboard, whose transcript, beeps
 * and recorded waits stand for the screen and the clock. The stream screen and script keyboard are
 * run over real pipes. The terminal keyboard is driven through a pseudo-terminal. The terminal
 * screen is run in a forked child whose standard input and output are that pseudo-terminal, so the
 * parent can read what was drawn and check that the terminal mode comes back on every exit.
 */
#include "screen/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "screen/fake_devices.h"
#include "screen/terminal.h"

namespace zelka {
namespace {

using testing::FakeKeyboard;
using testing::FakeScreen;

// The row's text without the blanks at its right end.
std::string Row(const Console& console, int row) {
  // For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
  // "".
  std::string text = console.grid().RowText(row);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The members are built in declaration order, so screen and keys exist before console takes
// references to them. SetUp opens the screen once per test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { console.SetUpScreen(); }

  FakeScreen screen;
  FakeKeyboard keys;
  Console console{screen, keys, false};
};

TEST_F(ConsoleTest, SetUpGivesBlankScreenCursorTopLeftColourFifteen) {
  EXPECT_EQ(screen.opens, 1);
  EXPECT_EQ(console.grid().row, 1);
  EXPECT_EQ(console.grid().column, 1);
  EXPECT_EQ(console.grid().colour, kBrightWhite);
  console.RestoreScreen();
  EXPECT_EQ(screen.closes, 1);
}

TEST_F(ConsoleTest, FitRuleStartsANewRowOnlyWhenTheTextDoesNotFit) {
  struct Case {
    int written;  // characters already on row 1
    std::string text;
    bool number;
    bool lineEndFirst;
  };
  // A number shows as " 3 ", three characters. With 77 written it ends in column 80, but with 78
  // it would need column 81, so a line end comes first. Text of 100 starting at column 1 gets no
  // line end, because it could never fit on one row.
  const Case cases[] = {
      {70, std::string(10, 'x'), false, false},  // exactly the 10 columns left
      {70, std::string(11, 'x'), false, true},
      {0, std::string(100, 'x'), false, false},  // column 1: runs on over two rows
      {77, "", true, false},                     // " 3 " fills columns 78 to 80
      {78, "", true, true},
      {80, "x", false, true},                    // no room at all after column 80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.written) + " then " + std::to_string(c.text.size()));
    FakeScreen screen;
    // Each case gets a fresh screen so its transcript starts empty. The fixture's keys are shared,
    // but nothing here reads them.
    Console console(screen, keys, false);
    console.SetUpScreen();
    console.ShowText(std::string(c.written, 'a'));
    if (c.number)
      console.ShowNumber(3);
    else
      console.ShowText(c.text);
    std::string shown = c.number ? " 3 " : c.text;
    EXPECT_EQ(screen.transcript, std::string(c.written, 'a') + (c.lineEndFirst ? "\n" : "") + shown);
    std::string rows = console.grid().RowText(1) + console.grid().RowText(2);
    // After a line end the text starts at column 1 of row 2, which is offset kColumns in the two
    // rows joined. Otherwise it starts right after the written characters.
    int start = c.lineEndFirst ? kColumns : c.written;
    EXPECT_EQ(rows.substr(start, shown.size()), shown);
  }
}

TEST_F(ConsoleTest, LineEndOnRow29ScrollsRowsOneTo29AndKeepsRow30) {
  console.PlaceCursor(30, 1);
  console.ShowText("fixed");
  console.PlaceCursor(1, 1);
  for (int line = 1; line <= 30; ++line) console.ShowLine("line " + std::to_string(line));
  EXPECT_EQ(Row(console, 1), "line 3");
  EXPECT_EQ(Row(console, 28), "line 30");
  EXPECT_EQ(Row(console, 29), "");
  EXPECT_EQ(Row(console, 30), "fixed");
  EXPECT_EQ(console.grid().row, 29);
  EXPECT_EQ(console.grid().column, 1);
}

// The 80 a's leave the column at 81. The first b then wraps, which on row 29 scrolls, and the a's
// move up to row 28. cells[28][0] is row 29 column 1, the first b.
TEST_F(ConsoleTest, TextPastColumn80WrapsWithoutALineEndAndScrollsOnRow29) {
  console.PlaceCursor(29, 1);
  console.SetTextColour(kYellow);
  console.ShowText(std::string(80, 'a') + "bbbbb");
  EXPECT_EQ(Row(console, 28), std::string(80, 'a'));
  EXPECT_EQ(Row(console, 29), "bbbbb");
  EXPECT_EQ(console.grid().cells[28][0].colour, kYellow);
  EXPECT_EQ(console.grid().row, 29);
  EXPECT_EQ(console.grid().column, 6);
  // Wrapping is not a line end, so the device never receives one.
  EXPECT_EQ(screen.transcript.find('\n'), std::string::npos);
}

// After 80 characters the column is 81, and the line end moves down one row only, not two. The
// empty line then leaves row 2 blank.
TEST_F(ConsoleTest, ALineOf80CharactersEndsWithOneLineEnd) {
  console.ShowLine(std::string(80, 'a'));
  console.ShowLine("");
  console.ShowText("b");
  EXPECT_EQ(Row(console, 2), "");
  EXPECT_EQ(Row(console, 3), "b");
}

TEST_F(ConsoleTest, PlaceCursorWritesOnThatRowWithRowsAboveEmpty) {
  console.PlaceCursor(10, 1);
  console.ShowText("here");
  for (int row = 1; row <= 9; ++row) EXPECT_EQ(Row(console, row), "");
  EXPECT_EQ(Row(console, 10), "here");
  EXPECT_EQ(console.grid().column, 5);
}

TEST_F(ConsoleTest, ClearScreenBlanksAndHomesButKeepsTheColour) {
  console.SetTextColour(kLightRed);
  console.ShowLine("gone");
  console.ClearScreen();
  EXPECT_EQ(Row(console, 1), "");
  EXPECT_EQ(console.grid().row, 1);
  EXPECT_EQ(console.grid().colour, kLightRed);
}

// The accepted ranges are colours 0 to 15, rows 1 to 30 and columns 1 to 80. The last two lines
// check the edge values.
TEST_F(ConsoleTest, ColoursAndPositionsOffTheScreenFail) {
  for (int colour : {-1, 16}) EXPECT_THROW(console.SetTextColour(colour), Failure) << colour;
  for (auto [row, column] : {std::pair{0, 1}, {31, 1}, {1, 0}, {1, 81}})
    EXPECT_THROW(console.PlaceCursor(row, column), Failure) << row << "," << column;
  EXPECT_NO_THROW(console.SetTextColour(0));
  EXPECT_NO_THROW(console.PlaceCursor(30, 80));
}

// Each number gets a blank or '-' for its sign and one blank after it, and 0.5 shows without a
// leading zero: " 3 " + "-1 " + " .5 ", then the line end.
TEST_F(ConsoleTest, NumbersShowSignDigitsAndOneBlank) {
  console.ShowNumber(3);
  console.ShowNumber(-1);
  console.ShowNumberLine(0.5f);
  EXPECT_EQ(screen.transcript, " 3 -1  .5 \n");
}

TEST(PauseTicksTest, EighteenPerSecondAndAFifthRounded) {
  // Traced with kTicksPerSecond: 3 × 18.2065 = 54.6 gives 55, 5 gives 91.03 and thus 91, and 10
  // gives 182.065 and thus 182.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 18}, {2, 36}, {3, 55}, {4, 73}, {5, 91}, {10, 182}};
  for (auto [seconds, ticks] : cases) EXPECT_EQ(PauseTicks(seconds), ticks) << seconds;
}

TEST(PauseTest, WaitsOnlyWhereKeysCanBeWaitedForAndNoPauseSkipsOnlyTimedOnes) {
  struct Case {
    bool interactive;
    bool noPause;
    int seconds;
    std::vector<std::optional<double>> waits;
  };
  // A timed pause waits its rounded ticks converted back, 36 / 18.2065 ≈ 1.977 s, not 2 s. Zero
  // seconds waits without limit even with noPause, and a non-interactive keyboard never waits.
  const Case cases[] = {
      {true, false, 2, {36 / kTicksPerSecond}},
      {true, false, 0, {std::nullopt}},
      {true, true, 2, {}},
      {true, true, 0, {std::nullopt}},
      {false, false, 2, {}},
      {false, false, 0, {}},
  };
  for (const Case& c : cases) {
    FakeScreen screen;
    FakeKeyboard keys;
    keys.interactive = c.interactive;
    Console console(screen, keys, c.noPause);
    console.Pause(c.seconds);
    EXPECT_EQ(keys.waits, c.waits) << c.interactive << c.noPause << c.seconds;
  }
}

TEST_F(ConsoleTest, TheKeyThatEndsAPauseStaysForTheNextRead) {
  // The pause's wait lets "7" arrive but takes nothing, so PromptNumber reads it. Its own read
  // then lets "\r" arrive.
  keys.arriving = {"7", "\r"};
  console.Pause(2);
  EXPECT_EQ(console.PromptNumber("? "), 7);
}

TEST_F(ConsoleTest, DiscardKeyTakesOnlyTheFirstPendingKey) {
  // The first DiscardKey takes only 'a', leaving "5\r" for the prompt.
  keys.TypeAhead("a5\r");
  console.DiscardKey();
  EXPECT_EQ(console.PromptNumber("? "), 5);
  console.DiscardKey();  // nothing pending: no wait, no failure
  EXPECT_TRUE(keys.waits.empty());
}

TEST(InterpretTypedLineTest, AcceptsOneNumberWithBlanksAnywhere) {
  using enum TypedNumberOutcome;
  struct Case {
    std::string line;
    TypedNumberOutcome outcome;
    float value;
  };
  // Blanks are dropped before reading, so "1 2" is 12 and a blank or empty line is 0. D works as
  // an exponent like E. 1E39 is beyond the largest float, about 3.4e38, so it overflows. The value
  // is compared only for accepted lines.
  const Case cases[] = {
      {"7", kAccepted, 7},       {" 7 ", kAccepted, 7},    {"-5", kAccepted, -5},
      {"2.5", kAccepted, 2.5f},  {".5", kAccepted, 0.5f},  {"1E3", kAccepted, 1000},
      {"1 2", kAccepted, 12},    {"", kAccepted, 0},       {"   ", kAccepted, 0},
      {"1d2", kAccepted, 100},   {"abc", kRejected, 0},    {"12abc", kRejected, 0},
      {"3,5", kRejected, 0},     {"1E400", kOverflow, 0},  {"1E39", kOverflow, 0},
  };
  for (const Case& c : cases) {
    TypedNumber typed = InterpretTypedLine(c.line);
    EXPECT_EQ(typed.outcome, c.outcome) << '"' << c.line << '"';
    if (c.outcome == kAccepted) {
      EXPECT_EQ(typed.value, c.value) << '"' << c.line << '"';
    }
  }
}

// The rejected "x" ends its line, which moves to row 7. An empty row 7 and "Redo from start" on
// row 8 follow, and the prompt appears again on row 9.
TEST_F(ConsoleTest, RejectedLineShowsEmptyRowRedoFromStartAndThePromptAgain) {
  const std::string prompt = "   Video Mode: (0,1,2): ";
  console.PlaceCursor(6, 1);
  console.SetTextColour(kLightBlue);
  keys.TypeAhead("x\r1\r");
  EXPECT_EQ(console.PromptNumber(prompt), 1);
  EXPECT_EQ(Row(console, 6), prompt + "x");
  EXPECT_EQ(Row(console, 7), "");
  EXPECT_EQ(Row(console, 8), "Redo from start");
  EXPECT_EQ(Row(console, 9), prompt + "1");
  EXPECT_EQ(console.grid().row, 10);
  EXPECT_EQ(console.grid().column, 1);
  // cells[8][prompt.size()] is row 9, just after the prompt, where the typed "1" was echoed. It is
  // still in the colour set before the prompt.
  EXPECT_EQ(console.grid().cells[8][prompt.size()].colour, kLightBlue);
}

TEST_F(ConsoleTest, OverflowShowsItsWordBeforeRedoFromStart) {
  keys.TypeAhead("1E400\r7\r");
  EXPECT_EQ(console.PromptNumber("N: "), 7);
  // "Overflow" gets its own line between the empty line and "Redo from start".
  EXPECT_EQ(screen.transcript, "N: 1E400\n\nOverflow\nRedo from start\nN: 7\n");
}

TEST_F(ConsoleTest, BackspaceAndEscEditTheTypedLine) {
  struct Case {
    std::vector<std::string> keys;
    float value;
    std::string row;
  };
  // Both \b and \x7f erase one character, and Esc clears the whole typed line. Escape sequences,
  // tab and other keys are ignored, and LF ends a line as CR does.
  const Case cases[] = {
      {{"1", "2", "\b", "3", "\r"}, 13, "N: 13"},
      {{"1", "2", "\x7f", "\x7f", "4", "\n"}, 4, "N: 4"},
      {{"\b", "9", "\r"}, 9, "N: 9"},               // nothing to erase: the prompt stays
      {{"9", "9", "\x1b", "5", "\r"}, 5, "N: 5"},
      {{"6", "\x1b[A", "\x1bOP", "\r"}, 6, "N: 6"},  // cursor and function keys do nothing
      {{"8", "\t", "\r"}, 8, "N: 8"},
  };
  for (const Case& c : cases) {
    FakeScreen screen;
    FakeKeyboard keys;
    // Keys are assigned directly because TypeAhead would split multi-byte escape sequences into
    // single bytes.
    keys.pending.assign(c.keys.begin(), c.keys.end());
    Console console(screen, keys, false);
    console.SetUpScreen();
    EXPECT_EQ(console.PromptNumber("N: "), c.value) << c.row;
    EXPECT_EQ(Row(console, 1), c.row);
  }
}

TEST_F(ConsoleTest, BackspaceErasesBackOverAWrappedRow) {
  // With a 79-character prompt, "1" lands in column 80 and "2" wraps to row 2. The backspaces
  // erase "2" and then "1", back across the row. The third has nothing typed to erase, so the
  // prompt stays.
  keys.TypeAhead("12\b\b\b3\r");
  EXPECT_EQ(console.PromptNumber(std::string(79, 'p')), 3);
  EXPECT_EQ(Row(console, 1), std::string(79, 'p') + "3");
  EXPECT_EQ(Row(console, 2), "");
}

TEST_F(ConsoleTest, TypedLineStopsAt255CharactersWithABeep) {
  // The 256th and 257th zeros each beep and are neither shown nor kept, so there are 2 beeps and
  // the line is 255 zeros.
  keys.TypeAhead(std::string(257, '0') + "\r");
  EXPECT_EQ(console.PromptNumber(""), 0);
  EXPECT_EQ(screen.beeps, 2);
  EXPECT_EQ(screen.transcript, std::string(255, '0') + "\n");
}

TEST_F(ConsoleTest, CtrlCShowsBreakDropsPendingKeysWaitsForAKeyAndThrows) {
  // The literal is split so that the 9s are not read as more hex digits of \x03.
  keys.TypeAhead("12\x03" "99");
  keys.arriving = {"k", "later"};
  EXPECT_THROW(console.PromptNumber("N: "), Break);
  EXPECT_EQ(screen.transcript, "N: 12*Break*\nHit any key to return to system");
  EXPECT_TRUE(keys.pending.empty());
  // After "*Break*" the pending "99" is dropped. One arriving key, "k", is waited for and taken,
  // so only "later" remains.
  EXPECT_EQ(keys.arriving, std::deque<std::string>{"later"});
}

TEST(ScriptedConsoleTest, TypedLinesAreEchoedAndTheEndOfInputBreaks) {
  FakeScreen screen;
  FakeKeyboard keys;
  keys.interactive = false;
  keys.typesLines = true;
  // A non-interactive keyboard never waits. DiscardKey here takes nothing, so "abc" still reaches
  // the first prompt.
  keys.lines = {"abc", " 3"};
  Console console(screen, keys, false);
  console.SetUpScreen();
  console.DiscardKey();
  EXPECT_EQ(console.PromptNumber("N: "), 3);
  EXPECT_THROW(console.PromptNumber("M: "), Break);
  // Each typed line is echoed as typed, which keeps the blank in "N:  3". Running out of lines
  // breaks at "M: ".
  EXPECT_EQ(screen.transcript, "N: abc\n\nRedo from start\nN:  3\nM: *Break*\n");
  EXPECT_TRUE(keys.waits.empty());
}

// A pipe whose read end is read after the writer is done with it.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    CloseWrite();
    close(ends[0]);
  }
  void CloseWrite() {
    // -1 marks the write end as closed, so the destructor and ReadAll never close it twice.
    if (ends[1] >= 0) close(ends[1]);
    ends[1] = -1;
  }
  std::string ReadAll() {
    // Closing the write end first lets read return 0 once the pipe is drained. Without that it
    // would block forever.
    CloseWrite();
    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) all.append(buffer, got);
    return all;
  }
  void Write(const std::string& bytes) { EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  int ends[2] = {-1, -1};
};

TEST(StreamDevicesTest, OutputIsTheCharactersShownWithOneLfPerLineEnd) {
  Pipe output, input;
  // The CR before LF is dropped from "abc". "last" has no line end but is still a line, since a
  // byte was read.
  input.Write("abc\r\n7\nlast");
  input.CloseWrite();
  std::unique_ptr<ScreenDevice> screen = MakeStreamScreen(output.ends[1]);
  std::unique_ptr<Keyboard> keyboard = MakeScriptKeyboard(input.ends[0]);
  Console console(*screen, *keyboard, false);
  console.SetUpScreen();
  console.SetTextColour(kLightRed);
  console.ShowLine("Hi");
  console.PlaceCursor(10, 75);
  console.ShowNumberLine(3);
  console.ClearScreen();
  console.ShowText(std::string(85, 'w'));
  console.ShowLine("");
  console.Pause(0);
  EXPECT_EQ(console.PromptNumber("N: "), 7);
  EXPECT_THROW(console.PromptNumber("L: "), Break);  // "last" is rejected, then input ends
  console.RestoreScreen();
  // Colour, cursor placement and clearing leave no trace in a stream. The 85 w's wrap with no line
  // end, and Pause(0) adds nothing.
  EXPECT_EQ(output.ReadAll(), "Hi\n 3 \n" + std::string(85, 'w') +
                                  "\nN: abc\n\nRedo from start\nN: 7\nL: last\n\nRedo from start\nL: *Break*\n");
}

// A pseudo-terminal: the test types and reads the screen on the master side, the code under
// test has the slave side.
struct PseudoTerminal {
  PseudoTerminal() {
    // O_NOCTTY keeps either end from becoming the test process's controlling terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~PseudoTerminal() {
    close(slave);
    close(master);
  }
  int Queued() const {
    int queued = -1;
    // FIONREAD on the slave counts the bytes waiting to be read there. queued stays -1 if the
    // ioctl fails.
    ioctl(slave, FIONREAD, &queued);
    return queued;
  }
  // Types the bytes and waits until the slave side has them all queued.
  void Type(const std::string& bytes) const {
    int before = Queued();
    EXPECT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Waits about 1 ms per try, for at most about a second. The count is taken relative to what
    // was queued before, so earlier unread bytes do not count.
    for (int tries = 0; Queued() < before + static_cast<int>(bytes.size()) && tries < 1000; ++tries)
      poll(nullptr, 0, 1);
  }
  int master = -1;
  int slave = -1;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TerminalKeyboardTest, OnlyANewKeyEndsAWaitAndNoKeyIsTaken) {
  PseudoTerminal terminal;
  termios raw;
  tcgetattr(terminal.slave, &raw);
  // MakeTerminalKeyboard sets no mode itself. Raw mode is set here so each byte reaches the queue
  // without waiting for a line end.
  cfmakeraw(&raw);
  tcsetattr(terminal.slave, TCSANOW, &raw);
  std::unique_ptr<Keyboard> keyboard = MakeTerminalKeyboard(terminal.slave, true);

  // "a" is pending before the wait, so it is no new key and the 0.3 s wait runs out in full.
  terminal.Type("a");
  auto start = std::chrono::steady_clock::now();
  keyboard->WaitForNewKey(0.3);
  EXPECT_GE(SecondsSince(start), 0.29);

  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    terminal.Type("b");
  });
  start = std::chrono::steady_clock::now();
  keyboard->WaitForNewKey(10);
  double waited = SecondsSince(start);
  typist.join();
  EXPECT_GE(waited, 0.09);
  EXPECT_LT(waited, 5);

  // "b" ended the 10 s wait after about 0.1 s. Both bytes are still queued, so neither wait
  // consumed anything.
  EXPECT_EQ(terminal.Queued(), 2);
  EXPECT_EQ(keyboard->TakePendingKey(), "a");
  EXPECT_EQ(keyboard->ReadKey(), "b");
  EXPECT_EQ(keyboard->TakePendingKey(), std::nullopt);
}

TEST(TerminalKeyboardTest, AKeyIsOneByteOrOneEscapeSequence) {
  struct Case {
    std::string typed;
    std::vector<std::string> keys;
  };
  // A CSI sequence ends at its final byte, '~' in "[15~". SS3 takes exactly one byte after "O". A
  // lone Esc ends when the 50 ms gap passes with nothing after it, and Esc with one other byte is
  // one key.
  const Case cases[] = {
      {"\x1b[Ax", {"\x1b[A", "x"}},   {"\x1b[15~1", {"\x1b[15~", "1"}},
      {"\x1bOPq", {"\x1bOP", "q"}},   {"\x1b", {"\x1b"}},
      {"\x1bx", {"\x1bx"}},           {"\x03\r\x7f", {"\x03", "\r", "\x7f"}},
  };
  PseudoTerminal terminal;
  termios raw;
  tcgetattr(terminal.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(terminal.slave, TCSANOW, &raw);
  std::unique_ptr<Keyboard> keyboard = MakeTerminalKeyboard(terminal.slave, true);
  for (const Case& c : cases) {
    terminal.Type(c.typed);
    for (const std::string& key : c.keys) EXPECT_EQ(keyboard->ReadKey(), key);
    EXPECT_EQ(keyboard->TakePendingKey(), std::nullopt);
  }
}

struct TerminalRun {
  std::string output;
  int status = -1;
  bool modeRestored = false;
  std::string leftForTheShell;
};

// Runs `body` on a console over standard input and output that are a terminal of the given
// size, in a child process, with a line typed ahead that nothing reads.
TerminalRun RunOnTerminal(void (*body)(Console&), unsigned short rows, unsigned short columns) {
  PseudoTerminal terminal;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  // TIOCSWINSZ on the master sets the size that SizeOf reads in the child.
  ioctl(terminal.master, TIOCSWINSZ, &size);
  // "zz\n" is typed before the child starts. TakeOverInput switches modes with TCSANOW, so the
  // line should still be queued for the shell afterwards.
  terminal.Type("zz\n");
  termios before;
  tcgetattr(terminal.slave, &before);

  pid_t child = fork();
  if (child == 0) {
    // Both standard streams are the slave, so isatty holds for each and OpenStandardConsole picks
    // the terminal screen and the terminal keyboard.
    dup2(terminal.slave, STDIN_FILENO);
    dup2(terminal.slave, STDOUT_FILENO);
    ConsoleDevices devices = OpenStandardConsole();
    Console console(*devices.screen, *devices.keyboard, false);
    console.SetUpScreen();
    body(console);
    console.RestoreScreen();
    // _exit keeps the forked copy from running the test framework's exit handlers.
    _exit(0);
  }
  TerminalRun run;
  // Reading the master keeps the child from blocking on a full terminal buffer. The child's end is
  // checked only after a quiet 100 ms poll, and one more quiet poll follows before stopping so the
  // last output is read.
  for (bool ended = false;;) {
    pollfd screen{terminal.master, POLLIN, 0};
    if (poll(&screen, 1, 100) > 0) {
      char buffer[4096];
      ssize_t got = read(terminal.master, buffer, sizeof buffer);
      if (got > 0) run.output.append(buffer, got);
      continue;
    }
    if (ended) break;
    ended = waitpid(child, &run.status, WNOHANG) == child;
  }
  termios after;
  tcgetattr(terminal.slave, &after);
  // Only the four flag words are compared; the control characters are not.
  run.modeRestored = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                     before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag;
  char left[16];
  // The read happens only when bytes are queued. On a slave back in canonical mode, a read with
  // nothing queued would block.
  ssize_t got = terminal.Queued() > 0 ? read(terminal.slave, left, sizeof left) : 0;
  run.leftForTheShell.assign(left, got > 0 ? got : 0);
  return run;
}

TEST(TerminalScreenTest, EveryWayOutPutsTheTerminalBackAndKeepsTypedKeys) {
  struct Case {
    const char* name;
    void (*body)(Console&);
    int status;
  };
  // On SIGTERM and SIGHUP, PutTerminalBack writes the leave sequence, restores the input mode and
  // raises the signal again. The child therefore dies by that signal, as the status checks expect.
  const Case cases[] = {
      {"restore", [](Console& console) { console.ShowText("Hello"); }, 0},
      {"SIGTERM", [](Console& console) { console.ShowText("Hello"); raise(SIGTERM); }, SIGTERM},
      {"SIGHUP", [](Console& console) { console.ShowText("Hello"); raise(SIGHUP); }, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run = RunOnTerminal(c.body, 30, 80);
    if (c.status == 0) {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.status);
    }
    std::size_t entered = run.output.find("\x1b[?1049h");
    std::size_t hello = run.output.find("Hello");
    ASSERT_NE(entered, std::string::npos);
    ASSERT_NE(hello, std::string::npos);
    EXPECT_LT(entered, hello);
    const std::string leave = "\x1b[0m\x1b[?25h\x1b[?1049l";
    EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), leave.size())), leave);
    EXPECT_TRUE(run.modeRestored);
    EXPECT_EQ(run.leftForTheShell, "zz\n");
  }
}

TEST(TerminalScreenTest, DrawsInPaletteColoursWithinTheTerminalsSize) {
  // The terminal is 10 rows by 40 columns. Refresh draws only min(30, 10) rows and min(80, 40)
  // columns, so "Far" at column 41 and "Low" at row 20 never reach the output.
  TerminalRun run = RunOnTerminal(
      [](Console& console) {
        console.PlaceCursor(5, 1);
        console.SetTextColour(kLightBlue);
        console.ShowText("Blue");
        console.SetTextColour(kYellow);
        // The literal is split so that 'c' is not read as a hex digit of \x1b. Drawable shows the
        // Esc byte as '?', giving "Y?c".
        console.ShowText("Y\x1b" "c");
        console.PlaceCursor(5, 41);
        console.ShowText("Far");
        console.PlaceCursor(20, 1);
        console.ShowText("Low");
      },
      10, 40);
  // Palette entry 9 gives 85;85;255 on a black background. The move to row 5 column 1 precedes the
  // first changed cell there.
  EXPECT_NE(run.output.find("\x1b[5;1H\x1b[38;2;85;85;255;48;2;0;0;0mBlue"), std::string::npos);
  EXPECT_NE(run.output.find("\x1b[38;2;255;255;85;48;2;0;0;0mY?c"), std::string::npos);
  EXPECT_EQ(run.output.find("Far"), std::string::npos);
  EXPECT_EQ(run.output.find("Low"), std::string::npos);
}

}  // namespace
}  // namespace zelka
