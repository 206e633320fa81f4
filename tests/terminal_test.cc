// zelka in a real terminal (a tmux pane): what the user sees, the keys it leaves, and the
// terminal it hands back to the shell.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include "tests/program_run.h"
#include "tests/tmux_session.h"

namespace zelka {
namespace {

using testing::CrLfLines;
using testing::ProgramPath;
using testing::RowText;
using testing::RunProgram;
using testing::ScratchDir;
using testing::ScreenRows;
using testing::TmuxInstalled;
using testing::TmuxSession;
using testing::ZelkaEnd;

// Foreground colours as tmux reports them.
const std::string kYellow = "38;2;255;255;85";
const std::string kWhite = "38;2;255;255;255";
const std::string kLightBlue = "38;2;85;85;255";
const std::string kLightRed = "38;2;255;85;85";

// tconf.dat as each test writes it; the configure test shows its first line is the video mode and
// its second the battles in a round, and the tests that break off compare the file against it to
// show nothing was written.
const std::string kConfig = CrLfLines({" 1 ", " 3 "});
// OpenShell echoes this line before zelka starts; finding it afterwards shows the shell's screen
// is back.
const std::string kMarker = "shell-screen-marker";
const std::string kVideoPrompt = "   Video Mode: (0,1,2): ";
// The trailing blank matters: RowText drops it, so the check after the rejected answer appends a
// blank before comparing.
const std::string kBattlesPrompt = "   Battles in a Round (ODD Number Required, 3 or higher): ";
const std::string kInitializing = "   Tournament Mode... Initializing... Processing...";
const std::string kBattlesLeft = "   Tournament Mode... Battles left in round: 3      S: 0 N: 0 ";

// Sets up the directory so zelka with no arguments runs a round: configuration, zeroed battle
// status and two army files.
void PrepareTournament(const ScratchDir& dir) {
  dir.Write("tconf.dat", kConfig);
  dir.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
  dir.Write("A.WAR", "army\n");
  dir.Write("B.WAR", "army\n");
}

// A whole row must equal `text` after trailing blanks are dropped, where AnyRowHolds takes any
// substring.
bool HasRow(const std::vector<std::string>& rows, const std::string& text) {
  for (int row = 1; row <= static_cast<int>(rows.size()); ++row)
    if (RowText(rows, row) == text) return true;
  return false;
}

bool AnyRowHolds(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& row : rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// What a row shows: `text` from column 1, in one colour, and only blanks after it.
struct RowLook {
  // 1-based row; an empty text with an empty colour asks for a blank row, and no cell colour is
  // checked for it.
  int row;
  std::string text;
  std::string colour;
};

// Checks each look in turn, tracing its row number so a failure names the row.
void ExpectRows(const ScreenRows& screen, const std::vector<RowLook>& looks) {
  for (const RowLook& look : looks) {
    SCOPED_TRACE("row " + std::to_string(look.row));
    // A failed ASSERT returns from ExpectRows, so the looks after it go unchecked.
    ASSERT_LE(look.row, static_cast<int>(screen.size()));
    const auto& cells = screen[look.row - 1];
    std::string shown;
    for (const auto& cell : cells) shown += cell.ch;
    // Padding lets substr and find work on a row shorter than the text; the text check then fails
    // on the blanks.
    shown.resize(std::max(shown.size(), look.text.size()), ' ');
    EXPECT_EQ(shown.substr(0, look.text.size()), look.text);
    EXPECT_EQ(shown.find_first_not_of(' ', look.text.size()), std::string::npos) << shown;
    // A short row has already failed the text check, and indexing its cells would run past the
    // end.
    if (cells.size() < look.text.size()) continue;
    int wrongCells = 0;
    std::string firstWrong;
    for (std::size_t column = 0; column < look.text.size(); ++column) {
      if (cells[column].foreground == look.colour) continue;
      // Counts every wrong cell but keeps only the first for the message.
      if (wrongCells++ == 0)
        firstWrong = "column " + std::to_string(column + 1) + ": " + cells[column].foreground;
    }
    EXPECT_EQ(wrongCells, 0) << "not in " << look.colour << ", first at " << firstWrong;
  }
}

// The session is optional so each test opens it with OpenShell over its own directory, and a test
// can reset it to start again.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }

  // A shell over `dir` with a line of its own on the screen, to be found again after zelka.
  void OpenShell(const ScratchDir& dir) {
    // emplace destroys any earlier session first, which kills its server.
    tmux.emplace(dir.path());
    tmux->Type("echo " + kMarker);
    tmux->Press("Enter");
    // The marker must be on the screen before zelka starts so that ExpectShellScreenBack can look
    // for it.
    ASSERT_TRUE(tmux->WaitFor([](const auto& rows) { return HasRow(rows, kMarker); }));
  }

  ZelkaEnd AwaitEnd() {
    // On a timeout the default ZelkaEnd (status -1) is returned, so the checks that follow fail
    // instead of the test crashing.
    std::optional<ZelkaEnd> end = tmux->WaitForZelkaEnd();
    EXPECT_TRUE(end) << "zelka did not end; screen:\n" << Screen();
    return end.value_or(ZelkaEnd{});
  }

  ::testing::AssertionResult Shows(const std::string& text) {
    // As an AssertionResult, a failure prints the whole screen under the ASSERT that uses it.
    if (tmux->WaitForText(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never shown: " << text << "\nscreen:\n" << Screen();
  }

  // The alternate screen left, the cursor shown, the shell's own lines in view again.
  void ExpectShellScreenBack() {
    // tmux reports 0 once the alternate screen is left and 1 while the cursor is shown.
    EXPECT_EQ(tmux->Display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux->Display("#{cursor_flag}"), "1");
    EXPECT_TRUE(HasRow(tmux->Rows(), kMarker)) << Screen();
  }

  std::string Screen() {
    std::string text;
    for (const auto& row : tmux->Rows()) text += row + "\n";
    return text;
  }

  std::optional<TmuxSession> tmux;
};

TEST_F(TerminalTest, UsageScreenVanishesWithTheAlternateScreen) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  tmux->StartZelka("help");
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.terminalSame);
  ExpectShellScreenBack();
  std::vector<std::string> rows = tmux->Rows();
  // The usage text went to the alternate screen, so none of it is left once that screen is gone.
  EXPECT_FALSE(AnyRowHolds(rows, "Zelka.exe"));
  EXPECT_FALSE(AnyRowHolds(rows, "RunZELKA.EXE"));
}

TEST_F(TerminalTest, ConfigurationDialogueShowsItsRowsInTheirColours) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  tmux->StartZelka("configure");
  ASSERT_TRUE(Shows("Video Mode: (0,1,2):"));
  // Each answer is typed once its prompt shows: a key typed earlier is thrown away.
  tmux->Type("1");
  tmux->Press("Enter");
  ASSERT_TRUE(Shows("Battles in a Round (ODD"));
  ExpectRows(tmux->ColouredRows(),
             {{1, "   Video Mode:", kYellow},
              {2, "   0 = Shows battle in graphics mode.", kWhite},
              {3, "   1 = Shows battle in text Mode.", kWhite},
              {4, "   2 = Shows battle in Stealth Mode.", kWhite},
              {5, "", ""},
              {6, kVideoPrompt + "1", kLightBlue},
              {7, "", ""},
              {8, "", ""},
              {9, "   Battles in a Round:", kYellow},
              {10, "   This is the number of battles for each round (Minimum of 3).", kWhite},
              {11, "   Each round pairs off two armies for this number of battles.", kWhite},
              {12, "   Please use an odd number. The best army from each round goes into", kWhite},
              {13, "   later rounds.", kWhite},
              {14, "", ""},
              {15, kBattlesPrompt, kLightBlue}});

  tmux->Type("4");
  tmux->Press("Enter");
  ASSERT_TRUE(tmux->WaitFor([](const auto& rows) {
    // The rejected answer moves the prompt to row 17; RowText drops its trailing blank, so one is
    // added back to compare.
    return RowText(rows, 17) + " " == kBattlesPrompt;
  })) << Screen();
  ExpectRows(tmux->ColouredRows(), {{15, kBattlesPrompt + "4", kLightBlue},
                                    {16, "  ODD Number required... Try again.", kLightRed},
                                    {17, kBattlesPrompt, kLightBlue},
                                    {18, "", ""}});

  tmux->Type("5");
  tmux->Press("Enter");
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.terminalSame);
  // The answers 1 and 5 are written in the same CR LF form as kConfig.
  EXPECT_EQ(dir.Read("tconf.dat"), " 1 \r\n 5 \r\n");
  ExpectShellScreenBack();
  EXPECT_FALSE(AnyRowHolds(tmux->Rows(), "Video Mode"));
}

TEST_F(TerminalTest, StartRunShowsItsStatusInRowsNineAndTen) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  tmux->StartZelka("");
  ASSERT_TRUE(Shows("Battles left in round"));
  // Rows 1 to 8 stay blank; only the two status rows show text.
  ExpectRows(tmux->ColouredRows(), {{1, "", ""},
                                    {2, "", ""},
                                    {3, "", ""},
                                    {4, "", ""},
                                    {5, "", ""},
                                    {6, "", ""},
                                    {7, "", ""},
                                    {8, "", ""},
                                    {9, kInitializing, kWhite},
                                    {10, kBattlesLeft, kWhite}});
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.terminalSame);
  ExpectShellScreenBack();
}

// The 2-second pause and the roster's 1-second pause: 36 and 18 ticks of the PC timer.
constexpr int kUndisturbedStartMs = 2966;

TEST_F(TerminalTest, KeyDuringPauseEndsItAndIsLeftForTheShell) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  tmux->StartZelka("");
  ASSERT_TRUE(Shows("Battles left in round"));
  // Typed while the first pause runs.
  tmux->Type("q");
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  // The 2-second pause ends at the key; the 1-second pause after it, with the key still
  // pending, runs its full length.
  EXPECT_LT(end.milliseconds, 2000);
  // The 1-second pause, less 50 ms of slack.
  EXPECT_GE(end.milliseconds, 950);
  // zelka did not read the key, so the shell gets it after the prompt.
  EXPECT_TRUE(tmux->WaitFor([](const auto& rows) { return HasRow(rows, "$ q"); })) << Screen();
  // The round file is still written though the pause was cut short.
  EXPECT_EQ(dir.Read("tround.dat"), " 2 \r\n");
}

TEST_F(TerminalTest, KeyTypedBeforeThePausesDoesNotShortenThem) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  // The key reaches the terminal before zelka runs, so it must shorten neither pause: the run
  // takes at least kUndisturbedStartMs less 50 ms.
  tmux->StartZelkaThenType("", "k");
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  EXPECT_GE(end.milliseconds, kUndisturbedStartMs - 50);
  EXPECT_TRUE(tmux->WaitFor([](const auto& rows) { return HasRow(rows, "$ k"); })) << Screen();
}

TEST_F(TerminalTest, NoPauseSettingSkipsTimedPausesAndWritesTheSameFiles) {
  ScratchDir dir, reference;
  PrepareTournament(dir);
  PrepareTournament(reference);
  // The reference runs without the terminal and without the setting, giving the files an
  // undisturbed run writes.
  ASSERT_EQ(RunProgram(ProgramPath("zelka"), {}, reference.path()).status, 0);
  OpenShell(dir);
  tmux->StartZelka("", "ZELKA_NO_PAUSE=1");
  ZelkaEnd end = AwaitEnd();
  EXPECT_EQ(end.status, 0);
  // Well under either pause, so both were skipped.
  EXPECT_LT(end.milliseconds, 500);
  EXPECT_TRUE(end.terminalSame);
  EXPECT_EQ(dir.Files(), reference.Files());
  ExpectShellScreenBack();
}

TEST_F(TerminalTest, SignalsPutTheTerminalBack) {
  struct Case {
    std::string args;
    std::string shownWhenWaiting;
    int signal;
  };
  const Case cases[] = {
      {"", "Battles left in round", SIGTERM},
      {"", "Battles left in round", SIGHUP},
      {"configure", "Video Mode: (0,1,2):", SIGTERM},
      {"configure", "Video Mode: (0,1,2):", SIGHUP},
  };
  // Each case gets a fresh directory and shell; the reset at the end kills the server.
  for (const Case& c : cases) {
    SCOPED_TRACE("zelka " + c.args + ", signal " + std::to_string(c.signal));
    ScratchDir dir;
    PrepareTournament(dir);
    OpenShell(dir);
    tmux->StartZelka(c.args);
    ASSERT_TRUE(Shows(c.shownWhenWaiting));
    std::optional<pid_t> zelka = tmux->ZelkaPid();
    ASSERT_TRUE(zelka);
    // The signal goes to zelka alone, not to the pane or the shell.
    ASSERT_EQ(kill(*zelka, c.signal), 0);
    ZelkaEnd end = AwaitEnd();
    // The launch script reports a killed zelka as 128 + signal.
    EXPECT_EQ(end.status, 128 + c.signal);
    EXPECT_TRUE(end.terminalSame);
    ExpectShellScreenBack();
    EXPECT_EQ(dir.Read("tconf.dat"), kConfig);
    // The shell still answers: a typed command runs and its output shows.
    tmux->Type("echo ok");
    tmux->Press("Enter");
    EXPECT_TRUE(tmux->WaitFor([](const auto& rows) { return HasRow(rows, "ok"); })) << Screen();
    tmux.reset();
  }
}

TEST_F(TerminalTest, CtrlCAtThePromptBreaksOffWithoutWriting) {
  ScratchDir dir;
  PrepareTournament(dir);
  OpenShell(dir);
  tmux->StartZelka("configure");
  ASSERT_TRUE(Shows("Video Mode: (0,1,2):"));
  tmux->Press("C-c");
  ASSERT_TRUE(Shows("Hit any key to return to system"));
  std::vector<std::string> rows = tmux->Rows();
  EXPECT_EQ(RowText(rows, 6), kVideoPrompt + "*Break*");
  EXPECT_EQ(RowText(rows, 7), "Hit any key to return to system");
  // It waits for the key.
  EXPECT_FALSE(tmux->WaitForZelkaEnd(0.3));
  tmux->Type("x");
  ZelkaEnd end = AwaitEnd();
  // The same status a shell reports for an end by SIGINT, 128 + 2.
  EXPECT_EQ(end.status, 130);
  EXPECT_TRUE(end.terminalSame);
  EXPECT_EQ(dir.Read("tconf.dat"), kConfig);
  ExpectShellScreenBack();
}

}  // namespace
}  // namespace zelka
