// Whole runs of zelka in scratch directories, every file compared byte for byte.

#include <gtest/gtest.h>

#include <optional>

#include "tests/program_run.h"

namespace zelka {
namespace {

using testing::CrLfLines;
using testing::ProgramPath;
using testing::RunProgram;
using testing::ScratchDir;

// A number line as the program writes it: the digits with their sign or leading blank, then a
// blank and CRLF.
std::string Num(const std::string& digits) { return digits + " \r\n"; }
std::string Nums(const std::string& a, const std::string& b) { return Num(a) + Num(b); }

// A queue name as it lies in warlist.dat, cut or padded with blanks to 12 bytes.
std::string Slot(const std::string& name) {
  std::string text = name.substr(0, 12);
  return text + std::string(12 - text.size(), ' ');
}

// kCleared is the terminator that a start run or a round close writes from a slot Clear left;
// kBlanks is the one a plain continue step writes back.
const std::string kCleared(12, '\0');
const std::string kBlanks(12, ' ');

std::string Roster(const std::vector<std::string>& armies, const std::string& terminator) {
  std::string bytes;
  for (const auto& army : armies) bytes += Slot(army) + "\r\n";
  return bytes + terminator + "\r\n";
}

std::string Battle(const std::string& secondLine) {
  return CrLfLines({"@echo off", secondLine});
}

const std::string kHeader = CrLfLines({
    "Tournament Mode Battle Statistics",
    " ",
    "Round               South         Wins            North         Wins ",
    "-----------------   ------------------            ------------------",
});

// 66 bytes plus CRLF: a 20-byte label, a 12-byte name, a blank, a 3-byte field, a 14-byte
// separator, then name, blank and field again.
std::string RoundLine(const std::string& south, const std::string& southField,
                      const std::string& north, const std::string& northField) {
  return "Battles won:        " + Slot(south) + " " + southField + "      vs      " + Slot(north) +
         " " + northField + "\r\n";
}

std::string WinnerLines(const std::string& winner) {
  return std::string(68, '-') + "\r\nThe tournament winner is: " + winner + "\r\n";
}

// A directory with a configuration, a tally and army files.
struct Tournament {
  ScratchDir dir;

  Tournament(const std::string& videoMode, const std::string& battles,
             const std::vector<std::string>& armies) {
    dir.Write("tconf.dat", Nums(videoMode, battles));
    dir.Write("batstat.dat", Nums(" 0", " 0"));
    for (const auto& army : armies) dir.Write(army, "army\n");
  }

  testing::ProgramResult Run(const std::vector<std::string>& args,
                             const std::optional<std::string>& result = std::nullopt) {
    // Without a result, the results.dat of the previous run stays in place, as it does between a
    // round close and the next step.
    if (result) dir.Write("results.dat", *result + "\r\n");
    return RunProgram(ProgramPath("zelka"), args, dir.path());
  }
};

// One run of a tournament and the files it must leave.
struct Step {
  std::optional<std::string> result;  // written to results.dat first; none: left as it is
  std::string tround, batstat, warlist, trun, reportAdded;
  bool final = false;
};

// The first step is a start run with no arguments and the rest are continue runs. The expected
// report grows by each step's reportAdded and is compared whole after every run.
void RunSteps(Tournament& tournament, const std::vector<Step>& steps) {
  std::string report = kHeader;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    auto run = tournament.Run(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{"continue"},
                              step.result);
    SCOPED_TRACE("run " + std::to_string(i + 1));
    ASSERT_EQ(run.status, 0) << run.err;
    report += step.reportAdded;
    EXPECT_EQ(tournament.dir.Read("tround.dat"), step.tround);
    EXPECT_EQ(tournament.dir.Read("batstat.dat"), step.batstat);
    EXPECT_EQ(tournament.dir.Read("warlist.dat"), step.warlist);
    EXPECT_EQ(tournament.dir.Read("trun.bat"), step.trun);
    EXPECT_EQ(tournament.dir.Read("tstats.dat"), report);
    EXPECT_EQ(tournament.dir.Exists("final.dat"), step.final);
    if (step.final) {
      EXPECT_EQ(tournament.dir.Read("final.dat"), Num(" 1"));
    }
  }
}

// With three battles per round, the countdown goes 2, 1, 0, and a step that takes it below 0
// closes the round and writes 3. The four sorted armies play A against B, then C against D, and
// the two winners meet in the final.
TEST(Tournament, FourArmiesThroughAllTwelveRuns) {
  Tournament t(" 2", " 3", {"B.WAR", "D.WAR", "A.WAR", "C.WAR"});
  const std::string ab = Battle("vantrel A.WAR B.WAR 0 2 1");
  const std::string cd = Battle("vantrel C.WAR D.WAR 0 2 1");
  const std::string ad = Battle("vantrel A.WAR D.WAR 0 2 1");
  // none is the trun.bat of a round close. It starts no battle, so the next step credits nothing.
  const std::string none = Battle("echo off");
  RunSteps(t, {
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"A.WAR", "B.WAR", "C.WAR", "D.WAR"}, kCleared), ab, ""},
      {"A.WAR", Num(" 1"), Nums(" 1", " 0"), Roster({"A.WAR", "B.WAR", "C.WAR", "D.WAR"}, kBlanks), ab, ""},
      {"B.WAR", Num(" 0"), Nums(" 1", " 1"), Roster({"A.WAR", "B.WAR", "C.WAR", "D.WAR"}, kBlanks), ab, ""},
      {"A.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"C.WAR", "D.WAR", "A.WAR"}, kCleared), none,
       RoundLine("A.WAR", " 2 ", "B.WAR", " 1 ")},
      // The step after a close starts round 2; no battle was fought, so nothing is credited.
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"C.WAR", "D.WAR", "A.WAR"}, kBlanks), cd, ""},
      {"D.WAR", Num(" 1"), Nums(" 0", " 1"), Roster({"C.WAR", "D.WAR", "A.WAR"}, kBlanks), cd, ""},
      {"C.WAR", Num(" 0"), Nums(" 1", " 1"), Roster({"C.WAR", "D.WAR", "A.WAR"}, kBlanks), cd, ""},
      {"D.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"A.WAR", "D.WAR"}, kCleared), none,
       RoundLine("C.WAR", " 1 ", "D.WAR", " 2 ")},
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"A.WAR", "D.WAR"}, kBlanks), ad, ""},
      {"D.WAR", Num(" 1"), Nums(" 0", " 1"), Roster({"A.WAR", "D.WAR"}, kBlanks), ad, ""},
      {"D.WAR", Num(" 0"), Nums(" 0", " 2"), Roster({"A.WAR", "D.WAR"}, kBlanks), ad, ""},
      // The last close ends the tournament: no new trun.bat.
      {"A.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"D.WAR"}, kCleared), ad,
       RoundLine("A.WAR", " 1 ", "D.WAR", " 2 ") + WinnerLines("D.WAR"), true},
  });
  // A continue after the end only appends the winner again.
  auto before = t.dir.Files();
  // The front pair read at the start of this step is the winner and a terminator, so the step only
  // ends the tournament again, and final.dat gets the same 1.
  ASSERT_EQ(t.Run({"continue"}).status, 0);
  auto after = t.dir.Files();
  EXPECT_EQ(after["tstats.dat"], before["tstats.dat"] + WinnerLines("D.WAR"));
  after.erase("tstats.dat");
  before.erase("tstats.dat");
  EXPECT_EQ(after, before);
}

// A wins round 1 and goes behind C, so round 2 puts C south and A north, and that round is the
// final.
TEST(Tournament, ThreeArmiesAndTheRoundWinnerInSlotTwo) {
  Tournament t(" 1", " 3", {"A.WAR", "B.WAR", "C.WAR"});
  const std::string ab = Battle("vantrel A.WAR B.WAR 0 1 1");
  const std::string ca = Battle("vantrel C.WAR A.WAR 0 1 1");
  const std::string none = Battle("echo off");
  RunSteps(t, {
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"A.WAR", "B.WAR", "C.WAR"}, kCleared), ab, ""},
      {"B.WAR", Num(" 1"), Nums(" 0", " 1"), Roster({"A.WAR", "B.WAR", "C.WAR"}, kBlanks), ab, ""},
      {"A.WAR", Num(" 0"), Nums(" 1", " 1"), Roster({"A.WAR", "B.WAR", "C.WAR"}, kBlanks), ab, ""},
      {"A.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"C.WAR", "A.WAR"}, kCleared), none,
       RoundLine("A.WAR", " 2 ", "B.WAR", " 1 ")},
      // results.dat still names A.WAR, now the north army: the battle was never fought.
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"C.WAR", "A.WAR"}, kBlanks), ca, ""},
      {"C.WAR", Num(" 1"), Nums(" 1", " 0"), Roster({"C.WAR", "A.WAR"}, kBlanks), ca, ""},
      {"A.WAR", Num(" 0"), Nums(" 1", " 1"), Roster({"C.WAR", "A.WAR"}, kBlanks), ca, ""},
      {"C.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"C.WAR"}, kCleared), ca,
       RoundLine("C.WAR", " 2 ", "A.WAR", " 1 ") + WinnerLines("C.WAR"), true},
  });
}

// With two armies, the first round close leaves one army and ends the run, so trun.bat keeps the
// command of that round.
TEST(Tournament, TwoArmiesTakeOneRound) {
  Tournament t(" 0", " 3", {"A.WAR", "B.WAR"});
  const std::string ab = Battle("vantrel A.WAR B.WAR 0 0 1");
  RunSteps(t, {
      {std::nullopt, Num(" 2"), Nums(" 0", " 0"), Roster({"A.WAR", "B.WAR"}, kCleared), ab, ""},
      {"A.WAR", Num(" 1"), Nums(" 1", " 0"), Roster({"A.WAR", "B.WAR"}, kBlanks), ab, ""},
      {"B.WAR", Num(" 0"), Nums(" 1", " 1"), Roster({"A.WAR", "B.WAR"}, kBlanks), ab, ""},
      {"A.WAR", Num(" 3"), Nums(" 0", " 0"), Roster({"A.WAR"}, kCleared), ab,
       RoundLine("A.WAR", " 2 ", "B.WAR", " 1 ") + WinnerLines("A.WAR"), true},
  });
}

// Both cases end inside the start run. The old report and trun.bat are not replaced, the winner is
// appended, and with no army the winner text is the 12 NUL bytes of a cleared slot.
TEST(Tournament, OneOrNoArmyEndsInTheStartRun) {
  for (bool oneArmy : {true, false}) {
    Tournament t(" 1", " 3", oneArmy ? std::vector<std::string>{"ONLY.WAR"} : std::vector<std::string>{});
    t.dir.Write("tstats.dat", "old report\r\n");
    t.dir.Write("trun.bat", "old\r\n");
    auto run = t.Run({});
    ASSERT_EQ(run.status, 0);
    const std::string winner = oneArmy ? Slot("ONLY.WAR") : kCleared;
    EXPECT_EQ(t.dir.Read("warlist.dat"), oneArmy ? Roster({"ONLY.WAR"}, kCleared) : kCleared + "\r\n");
    EXPECT_EQ(t.dir.Read("tstats.dat"), "old report\r\n" + WinnerLines(winner));
    EXPECT_EQ(t.dir.Read("final.dat"), Num(" 1"));
    EXPECT_EQ(t.dir.Read("trun.bat"), "old\r\n");
    // The countdown and the tally are written before the roster is built, so they are there even
    // though the run ended.
    EXPECT_EQ(t.dir.Read("tround.dat"), Num(" 2"));
    EXPECT_EQ(t.dir.Read("batstat.dat"), Nums(" 0", " 0"));
  }
}

// The seeded 4:5 tally is not shown because the start run zeroes it first. The line shows the
// battles per round, one more than the countdown written.
TEST(Tournament, StartRunScreenAndStatusLine) {
  Tournament t(" 1", " 3", {"A.WAR", "B.WAR"});
  t.dir.Write("batstat.dat", Nums(" 4", " 5"));
  auto run = t.Run({});
  EXPECT_EQ(run.out,
            "   Tournament Mode... Initializing... Processing...\n"
            "   Tournament Mode... Battles left in round: 3      S: 0 N: 0 \n");
}

// The continue step shows the countdown as read, before taking 1 from it.
TEST(Tournament, StatusLineShowsTheCountAsRead) {
  struct Case {
    std::string tround, shown;
  };
  for (const Case& c : {Case{" 0", " 0"}, Case{"-1", "-1"}, Case{" 2", " 2"}}) {
    Tournament t(" 1", " 3", {"A.WAR", "B.WAR"});
    t.Run({});
    t.dir.Write("tround.dat", Num(c.tround));
    t.dir.Write("batstat.dat", Nums(" 1", " 0"));
    auto run = t.Run({"continue"}, "B.WAR");
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
              "   Tournament Mode... Battles left in round:" + c.shown + "      S: 1 N: 0 \n");
  }
}

// The mode's number text follows " 0" in the command, so -1 gives "0-1" and 2.5 stays 2.5. A
// continue step builds the same line.
TEST(Tournament, BattleCommandCarriesTheVideoMode) {
  struct Case {
    std::string videoMode, command;
  };
  for (const Case& c : {Case{" 0", "vantrel A.WAR B.WAR 0 0 1"}, Case{" 1", "vantrel A.WAR B.WAR 0 1 1"},
                        Case{" 2", "vantrel A.WAR B.WAR 0 2 1"}, Case{" 10", "vantrel A.WAR B.WAR 0 10 1"},
                        Case{"-1", "vantrel A.WAR B.WAR 0-1 1"}, Case{" 2.5", "vantrel A.WAR B.WAR 0 2.5 1"}}) {
    Tournament t(c.videoMode, " 3", {"A.WAR", "B.WAR"});
    ASSERT_EQ(t.Run({}).status, 0);
    EXPECT_EQ(t.dir.Read("trun.bat"), Battle(c.command)) << c.videoMode;
    ASSERT_EQ(t.Run({"continue"}, "A.WAR").status, 0);
    EXPECT_EQ(t.dir.Read("trun.bat"), Battle(c.command)) << c.videoMode;
  }
}

TEST(Tournament, RoundLineFieldsHoldThreeBytes) {
  struct Case {
    std::string south, north, southField, northField;
  };
  // " 100" is cut to " 10" and -1 is padded to "-1 ".
  for (const Case& c : {Case{" 10", " 0", " 10", " 0 "}, Case{" 100", " 0", " 10", " 0 "},
                        Case{"-1", " 1", "-1 ", " 1 "}}) {
    // Many battles per round, so that the close's correction of an overfull tally stays out.
    Tournament t(" 1", " 201", {"A.WAR", "B.WAR", "C.WAR"});
    // A countdown of 0 makes the next continue step close the round on the A and B pair.
    t.Run({});
    t.dir.Write("tround.dat", Num(" 0"));
    t.dir.Write("batstat.dat", Nums(c.south, c.north));
    // Credits nobody, so the tally stays as written.
    ASSERT_EQ(t.Run({"continue"}, "NOBODY").status, 0);
    std::string report = t.dir.Read("tstats.dat");
    EXPECT_EQ(report.substr(kHeader.size()), RoundLine("A.WAR", c.southField, "B.WAR", c.northField));
    // Every round line is 68 bytes with CRLF, whatever the tally.
    EXPECT_EQ(report.size() - kHeader.size(), 68u);
  }
}

// Mended: A.WAR beating AA.WAR, or MY.WAR beating ENEMY.WAR, counts for the army it names.
TEST(Tournament, AResultEqualToANameCreditsThatArmy) {
  struct Case {
    std::string south, north, result, tally;
  };
  // In AA.WAR against A.WAR, the result A.WAR is also found inside AA.WAR, so only the exact match
  // gives the point to north. .WAR and MY match no name exactly and are found in the south name
  // first.
  for (const Case& c : {Case{"AA.WAR", "A.WAR", "A.WAR", Nums(" 0", " 1")},
                        Case{"AA.WAR", "A.WAR", "AA.WAR", Nums(" 1", " 0")},
                        Case{"ENEMY.WAR", "MY.WAR", "MY.WAR", Nums(" 0", " 1")},
                        Case{"ENEMY.WAR", "MY.WAR", ".WAR", Nums(" 1", " 0")},
                        Case{"ENEMY.WAR", "MY.WAR", "MY", Nums(" 1", " 0")},
                        Case{"ENEMY.WAR", "MY.WAR", "", Nums(" 0", " 0")},
                        Case{"ENEMY.WAR", "MY.WAR", "OTHER.WAR", Nums(" 0", " 0")}}) {
    Tournament t(" 1", " 3", {c.south, c.north});
    ASSERT_EQ(t.Run({}).status, 0);
    // The roster is written again so that the pair stands in the given order; the start run's byte
    // sort would put A.WAR before AA.WAR.
    t.dir.Write("warlist.dat", Roster({c.south, c.north}, kBlanks));
    ASSERT_EQ(t.Run({"continue"}, c.result).status, 0);
    EXPECT_EQ(t.dir.Read("batstat.dat"), c.tally) << c.south << " " << c.north << " " << c.result;
  }
}

// Mended: at a level tally the winner is one of the pair, never the result text.
TEST(Tournament, ALevelRoundIsWonByAnArmyOfThePair) {
  struct Case {
    std::string south, north, lastResult, winner;
  };
  // In the first case, 2:1 plus a point for B.WAR is level at 2:2 and goes to B because the result
  // named north. A result naming neither army of the pair leaves a level 1:1 with south.
  for (const Case& c : {Case{" 2", " 1", "B.WAR", "B.WAR"}, Case{" 1", " 2", "A.WAR", "A.WAR"},
                        Case{" 1", " 1", "X.WAR", "A.WAR"}, Case{" 1", " 1", "C.WAR", "A.WAR"},
                        Case{" 1", " 1", "", "A.WAR"}}) {
    Tournament t(" 1", " 3", {"A.WAR", "B.WAR", "C.WAR"});
    t.Run({});
    t.dir.Write("tround.dat", Num(" 0"));
    t.dir.Write("batstat.dat", Nums(c.south, c.north));
    ASSERT_EQ(t.Run({"continue"}, c.lastResult).status, 0);
    // The close writes from slot 3, so the queue is C.WAR and then the winner.
    EXPECT_EQ(t.dir.Read("warlist.dat"), Roster({"C.WAR", c.winner}, kCleared)) << c.lastResult;
  }
  // The final: a level round still leaves a winner and a queue the next step can read.
  Tournament t(" 1", " 3", {"A.WAR", "B.WAR"});
  t.Run({});
  t.dir.Write("tround.dat", Num(" 0"));
  t.dir.Write("batstat.dat", Nums(" 1", " 1"));
  // SOMETHING names neither army, so the level final goes to south A.WAR, and the next front pair
  // read ends the tournament.
  ASSERT_EQ(t.Run({"continue"}, "SOMETHING").status, 0);
  EXPECT_EQ(t.dir.Read("warlist.dat"), Roster({"A.WAR"}, kCleared));
  EXPECT_EQ(t.dir.Read("final.dat"), Num(" 1"));
}

// Mended: a step that cannot read what it needs changes no file, and repeating it loses nothing.
TEST(Tournament, AFailedStepChangesNothing) {
  // Each of these files is read before the step's first write, so its absence fails the run with
  // status 1 and leaves every file byte for byte as it was.
  for (const char* missing : {"results.dat", "warlist.dat", "tround.dat"}) {
    Tournament t(" 1", " 3", {"A.WAR", "B.WAR", "C.WAR"});
    t.Run({});
    t.Run({"continue"}, "A.WAR");
    std::filesystem::remove(t.dir.path() / missing);
    auto before = t.dir.Files();
    auto run = t.Run({"continue"});
    EXPECT_EQ(run.status, 1) << missing;
    // The last screen line of a failed run is "Error: ", and the missing file's name goes to the
    // error stream.
    EXPECT_EQ(run.out.substr(run.out.rfind("Error:")), "Error: \n") << missing;
    EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
    EXPECT_EQ(t.dir.Files(), before) << missing;
  }
  // An empty results.dat, then the repeat after the fix counts the battle once.
  Tournament t(" 1", " 3", {"A.WAR", "B.WAR"});
  t.Run({});
  // An empty results.dat also fails the step. The repeat with B.WAR then takes the countdown from
  // 2 to 1 once and credits north once.
  t.dir.Write("results.dat", "");
  auto before = t.dir.Files();
  EXPECT_EQ(t.Run({"continue"}).status, 1);
  EXPECT_EQ(t.dir.Files(), before);
  ASSERT_EQ(t.Run({"continue"}, "B.WAR").status, 0);
  EXPECT_EQ(t.dir.Read("batstat.dat"), Nums(" 0", " 1"));
  EXPECT_EQ(t.dir.Read("tround.dat"), Num(" 1"));
}

// Without trun.bat nothing marks the battle as skipped, so the result counts.
TEST(Tournament, AMissingTrunBatCountsAsABattleFought) {
  Tournament t(" 1", " 3", {"A.WAR", "B.WAR"});
  t.Run({});
  std::filesystem::remove(t.dir.path() / "trun.bat");
  ASSERT_EQ(t.Run({"continue"}, "A.WAR").status, 0);
  EXPECT_EQ(t.dir.Read("batstat.dat"), Nums(" 1", " 0"));
}

TEST(Tournament, ListingKeepsOnlyNamesTheRosterCanCarry) {
  Tournament t(" 1", " 3", {"b.war", "A.War", "NOTANARMY.TXT", "LONGERNAME1.WAR", "a b.war", "x,y.war",
                            "q\"t.war", std::string("e\x1b[2J.war")});
  // A directory named like an army file is created too; the roster must still hold only the two
  // fitting files.
  std::filesystem::create_directory(t.dir.path() / "DIR.WAR");
  auto run = t.Run({});
  ASSERT_EQ(run.status, 0) << run.err;
  // A.War is kept because the .war test ignores case, and byte order puts it before b.war.
  EXPECT_EQ(t.dir.Read("warlist.dat"), Roster({"A.War", "b.war"}, kCleared));
  EXPECT_NE(run.out.find("Left out LONGERNAME1.WAR: longer than 12 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Left out a b.war: holds a blank"), std::string::npos);
  EXPECT_NE(run.out.find("Left out x,y.war: holds a comma"), std::string::npos);
  EXPECT_NE(run.out.find("Left out q\"t.war: holds a double quote"), std::string::npos);
  // The escape byte appears as the four characters \x1B, and no raw ESC reaches the screen.
  EXPECT_NE(run.out.find("Left out e\\x1B[2J.war"), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(Tournament, OnlyFortyNineArmiesTakePart) {
  std::vector<std::string> armies;
  // A101.WAR to A152.WAR share one width, so byte order is number order and the first 49 are kept.
  for (int i = 1; i <= 52; ++i) armies.push_back("A" + std::to_string(100 + i) + ".WAR");
  Tournament t(" 1", " 3", armies);
  ASSERT_EQ(t.Run({}).status, 0);
  EXPECT_EQ(t.dir.Read("warlist.dat"),
            Roster(std::vector<std::string>(armies.begin(), armies.begin() + 49), kCleared));
}

TEST(Tournament, ARosterOfMoreThan500LinesIsRefused) {
  Tournament t(" 1", " 3", {});
  std::string roster;
  // These are 501 lines with no terminator. ReadRosterLines stops at 501 items, and LoadRoster
  // refuses them before any file is written.
  for (int i = 0; i < 501; ++i) roster += Slot("A.WAR") + "\r\n";
  t.dir.Write("warlist.dat", roster);
  t.dir.Write("tround.dat", Num(" 2"));
  t.dir.Write("results.dat", "A.WAR\r\n");
  auto before = t.dir.Files();
  auto run = t.Run({"continue"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(t.dir.Files(), before);
}

// Slots 1 and 2 both hold A.WAR. RecordResult warns once, the step warns again before writing the
// battle, and the battle is still commanded.
TEST(Tournament, SameFileIsWarnedAboutTwice) {
  Tournament t(" 1", " 3", {});
  t.dir.Write("warlist.dat", Roster({"A.WAR", "A.WAR"}, kBlanks));
  t.dir.Write("tround.dat", Num(" 2"));
  auto run = t.Run({"continue"}, "A.WAR");
  ASSERT_EQ(run.status, 0);
  std::size_t first = run.out.find("Same file?\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(run.out.find("Same file?\n", first + 1), std::string::npos);
  EXPECT_EQ(t.dir.Read("trun.bat"), Battle("vantrel A.WAR A.WAR 0 1 1"));
}

TEST(Tournament, StartRunWithBattlesBelowOneRotatesAtOnce) {
  // With 0 battles per round, the start run closes the first round at once, writing countdown 0
  // and a queue from slot 3, yet it still commands A against B.
  Tournament t(" 1", " 0", {"A.WAR", "B.WAR", "C.WAR"});
  auto run = t.Run({});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(t.dir.Read("tround.dat"), Num(" 0"));
  EXPECT_EQ(t.dir.Read("warlist.dat"), Roster({"C.WAR"}, kCleared));
  EXPECT_EQ(t.dir.Read("trun.bat"), Battle("vantrel A.WAR B.WAR 0 1 1"));
  EXPECT_NE(run.out.find("Battles left in round: 1 "), std::string::npos);
}

}  // namespace
}  // namespace zelka
