// The bracket drawn from real tournaments, played by runzelka or by hand with zelka alone, and
// from files that cannot be read as one.

#include "outside/runzelka/bracket/reader.h"
#include "outside/runzelka/bracket/page.h"
#include "outside/runzelka/bracket/text.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/runzelka/files.h"
#include "tests/driver_testing.h"
#include "tests/hand_play.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

// The result of one ShowBracket call: its return status, with -1 until a call sets it, and
// everything written to each stream.
struct Shown {
  int status = -1;
  std::string out;
  std::string err;
};

// Captures both streams into strings, so the tests can compare the whole output and the error text
// exactly.
Shown ShowText(const ScratchDir& dir, bool terminal = false) {
  std::ostringstream out, err;
  Shown shown;
  shown.status = runzelka::ShowBracket(dir.path().string(), out, err, terminal);
  shown.out = out.str();
  shown.err = err.str();
  return shown;
}

// `column` is 1-based and trailing spaces are dropped: Field(line, 21, 12) takes bytes 20 to 31,
// so "A.WAR" followed by seven spaces becomes "A.WAR". A field of only spaces gives npos + 1 == 0
// and so an empty string.
std::string Field(const std::string& line, std::size_t column, std::size_t width) {
  std::string field = line.substr(column - 1, width);
  return field.substr(0, field.find_last_not_of(' ') + 1);
}

// The rounds of a finished report, each won by the army with more battles: the battle program
// never gives a draw, and every round has an odd number of battles.
SeenTournament SeenInReport(const std::string& report) {
  SeenTournament seen;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Only round lines count; the header, the rule and the winner line are skipped.
    if (!line.starts_with("Battles won:")) continue;
    SeenRound round;
    round.south = Field(line, 21, 12);
    round.north = Field(line, 51, 12);
    // The wins follow the 12-byte name and one space, at 0-based byte 33 for south and 63 for
    // north; stoi skips the leading space of a field such as " 2 ".
    round.southWins = std::stoi(line.substr(33, 3));
    round.northWins = std::stoi(line.substr(63, 3));
    // The tally itself is checked as well: a level round would break the rule above.
    EXPECT_NE(round.southWins, round.northWins) << line;
    round.winner = round.southWins > round.northWins ? round.south : round.north;
    seen.rounds.push_back(round);
  }
  return seen;
}

// `number` is 1-based, as in the pictures; at() throws for a round that was not seen.
std::string PlayedSentence(const SeenTournament& seen, std::size_t number) {
  const SeenRound& round = seen.rounds.at(number - 1);
  return "Round " + std::to_string(number) + ": " + round.south + " " +
         std::to_string(round.southWins) + " - " + std::to_string(round.northWins) + " " +
         round.north + ", won by " + round.winner;
}

// Fills a picture written by hand: {rN} is round N as played, {wN} its winner, {now} the pair
// under way with its battles so far, {champion} the last winner.
std::string Expected(std::string text, const SeenTournament& seen) {
  // The braces are escaped and required, so {r1} cannot match inside {r12}. Placeholders for
  // rounds that were not played stay in the text and make the comparison fail. An empty list skips
  // the loop, because n starts at 0.
  for (std::size_t n = seen.rounds.size(); n >= 1; --n) {
    text = std::regex_replace(text, std::regex("\\{r" + std::to_string(n) + "\\}"),
                              PlayedSentence(seen, n));
    text = std::regex_replace(text, std::regex("\\{w" + std::to_string(n) + "\\}"),
                              seen.rounds[n - 1].winner);
  }
  // For a stopped tournament this is the pair under way as stepping by hand recorded it, with its
  // battles so far.
  const SeenRound& now = seen.current;
  text = std::regex_replace(text, std::regex("\\{now\\}"),
                            now.south + " " + std::to_string(now.southWins) + " - " +
                                std::to_string(now.northWins) + " " + now.north);
  // With no round there is no winner to fill in, so the one-army picture spells the champion out
  // itself.
  if (!seen.rounds.empty())
    text = std::regex_replace(text, std::regex("\\{champion\\}"), seen.rounds.back().winner);
  return text;
}

// Whether a tournament is run by the runzelka program or stepped through one battle at a time with
// StepByHand.
enum class Played { kByDriver, kByHand };

// One tournament to play and the text expected from it, written as a picture for Expected to fill.
struct TextCase {
  const char* name;
  int armies;
  Played how;
  // Where a tournament played by hand stops: after this many rounds and this many battles of the
  // next; -1 plays it to the end.
  int stopRounds = -1;
  // Only read when stopRounds is 0 or more.
  int stopBattles = 0;
  std::string picture;
};

const std::vector<TextCase>& TextCases() {
  // Built once. The finished cases grow from 1 to 13 armies, and the two stopped ones differ: one
  // stops inside round 3 after one battle, the other stops exactly as round 5 closes, so round 6
  // shows 0 - 0.
  static const std::vector<TextCase> cases = {
      {"one army", 1, Played::kByDriver, -1, 0,
       "1 army: the tournament is over without a round.\n\nChampion: BANDITS.WAR\n"},
      {"two armies", 2, Played::kByDriver, -1, 0,
       "2 armies, 1 round: the tournament is over.\n\nChampion: {champion}\n`- {r1}\n"},
      {"three armies: the winner of round 1 meets the third", 3, Played::kByDriver, -1, 0,
       "3 armies, 2 rounds: the tournament is over.\n\nChampion: {champion}\n"
       "`- {r2}\n"
       "   `- {r1}\n"},
      {"five armies", 5, Played::kByDriver, -1, 0,
       "5 armies, 4 rounds: the tournament is over.\n\nChampion: {champion}\n"
       "`- {r4}\n"
       "   |- {r2}\n"
       "   `- {r3}\n"
       "      `- {r1}\n"},
      // The winner of round 1 joins the queue behind the twelfth and thirteenth armies.
      {"thirteen armies", 13, Played::kByDriver, -1, 0,
       "13 armies, 12 rounds: the tournament is over.\n\nChampion: {champion}\n"
       "`- {r12}\n"
       "   |- {r10}\n"
       "   |  |- {r6}\n"
       "   |  `- {r7}\n"
       "   |     `- {r1}\n"
       "   `- {r11}\n"
       "      |- {r8}\n"
       "      |  |- {r2}\n"
       "      |  `- {r3}\n"
       "      `- {r9}\n"
       "         |- {r4}\n"
       "         `- {r5}\n"},
      {"five armies by hand", 5, Played::kByHand, -1, 0,
       "5 armies, 4 rounds: the tournament is over.\n\nChampion: {champion}\n"
       "`- {r4}\n"
       "   |- {r2}\n"
       "   `- {r3}\n"
       "      `- {r1}\n"},
      {"stopped in a round: the fifth army waits", 5, Played::kByHand, 2, 1,
       "5 armies, 4 rounds: 2 played, round 3 under way.\n\nChampion: winner of round 4\n"
       "`- Round 4: {w2} (waiting) vs winner of round 3\n"
       "   |- {r2}\n"
       "   `- Round 3: {now}, under way\n"
       "      `- {r1}\n"},
      {"stopped right after a round closed", 10, Played::kByHand, 5, 0,
       "10 armies, 9 rounds: 5 played, round 6 under way.\n\nChampion: winner of round 9\n"
       "`- Round 9: winner of round 7 vs winner of round 8\n"
       "   |- Round 7: {w3} vs {w4}, to come\n"
       "   |  |- {r3}\n"
       "   |  `- {r4}\n"
       "   `- Round 8: {w5} (waiting) vs winner of round 6\n"
       "      |- {r5}\n"
       "      `- Round 6: {w1} 0 - 0 {w2}, under way\n"
       "         |- {r1}\n"
       "         `- {r2}\n"},
  };
  // Each case starts from a fresh ScratchDir, so no file carries over from one case to the next.
  return cases;
}

TEST(BracketText, DrawsRealTournamentsFinishedStoppedAndPlayedByHand) {
  for (const TextCase& test : TextCases()) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    LayOut(dir, test.armies);
    SeenTournament seen;
    if (test.how == Played::kByDriver) {
      ProgramOptions options;
      options.environment = QuietEnvironment();
      // The finished report in tstats.dat is then the only source for what was played.
      ProgramResult run = RunProgram(ProgramPath("runzelka"), {"--fast"}, dir.path(), options);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      seen = SeenInReport(dir.Read("tstats.dat"));
    } else {
      StartByHand(dir);
      // Steps until both limits are reached. With stopRounds 2 and stopBattles 1, it goes on
      // through rounds 1 and 2 and stops after the first battle of round 3. With -1 it runs until
      // StepByHand has nothing left to play.
      while (test.stopRounds < 0 || static_cast<int>(seen.rounds.size()) < test.stopRounds ||
             seen.currentBattles < test.stopBattles) {
        if (!StepByHand(dir, seen)) break;
      }
      if (test.stopRounds >= 0) {
        ASSERT_FALSE(dir.Exists("final.dat"));
        // A start run leaves the final.dat of a tournament played before where it is: only the
        // queue tells whether this one is over.
        dir.Write("final.dat", " 1 \r\n");
      }
    }
    // A finished tournament has one round fewer than it has armies, because each round sends one
    // army out; 13 armies give 12 rounds.
    ASSERT_EQ(seen.rounds.size(),
              test.stopRounds < 0 ? static_cast<std::size_t>(test.armies - 1)
                                  : static_cast<std::size_t>(test.stopRounds));

    // Taken just before showing, so that any file ShowBracket writes, removes or changes fails the
    // comparison below.
    auto before = dir.Files();
    Shown shown = ShowText(dir);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, Expected(test.picture, seen));
    EXPECT_EQ(dir.Files(), before) << "the bracket changed a file";
  }
}

// The same picture in a terminal: line-drawing characters instead of ASCII, winners in bold
// green, the pair under way in yellow, and nothing else in between.
TEST(BracketText, TerminalShowsTheSamePictureInLinesAndColour) {
  // The same stopping point as the stopped five-army case, so the picture holds both a played
  // winner and a round under way.
  ScratchDir dir;
  LayOut(dir, 5);
  StartByHand(dir);
  SeenTournament seen;
  while (seen.rounds.size() < 2 || seen.currentBattles < 1) ASSERT_TRUE(StepByHand(dir, seen));

  Shown plain = ShowText(dir, false);
  Shown terminal = ShowText(dir, true);
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  // The winner of round 1 must appear with the bold green code directly before it and the reset
  // directly after it.
  EXPECT_NE(terminal.out.find("\x1b[1;32m" + seen.rounds[0].winner + "\x1b[0m"), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find("\x1b[1;33munder way\x1b[0m"), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("\u2514\u2500 "), std::string::npos);
  EXPECT_NE(terminal.out.find("\u251c\u2500 "), std::string::npos);

  // Removes every colour code and maps the box-drawing characters back to their ASCII forms. What
  // remains must equal the plain text, so the terminal form differs only in decoration.
  std::string asText = std::regex_replace(terminal.out, std::regex("\x1b\\[[0-9;]*m"), "");
  asText = std::regex_replace(asText, std::regex("\u251c\u2500"), "|-");
  asText = std::regex_replace(asText, std::regex("\u2514\u2500"), "`-");
  asText = std::regex_replace(asText, std::regex("\u2502"), "|");
  EXPECT_EQ(asText, plain.out);
  // The plain form holds only newlines and printable ASCII. A byte of 128 or more is a negative
  // char where char is signed, and it fails here too.
  for (char c : plain.out) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << int(c);
}

// A tournament of one army ends in its start run, before any header, so its end lines follow
// the report of the tournament played before it in the same directory.
TEST(BracketText, OneArmyStartedWhereAnotherTournamentWasPlayed) {
  ScratchDir dir;
  std::vector<std::string> armies = LayOut(dir, 2);
  SeenTournament first = PlayByHandToEnd(dir);
  // The army that lost the only round of the first tournament.
  const std::string& loser =
      first.rounds[0].winner == armies[0] ? armies[1] : armies[0];
  // Only the loser's army file is left, so the second start has one army.
  fs::remove(dir.path() / first.rounds[0].winner);
  StartByHand(dir);
  // The report of the first tournament is still in place when the new one begins, which is the
  // case under test.
  ASSERT_NE(dir.Read("tstats.dat").find("Battles won:"), std::string::npos);

  Shown shown = ShowText(dir);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "1 army: the tournament is over without a round.\n\nChampion: " + loser + "\n");
}

// With no army, BracketText returns right after the summary line, with no champion line and no
// tree.
TEST(BracketText, NoArmyAtAll) {
  ScratchDir dir;
  LayOut(dir, 0);
  StartByHand(dir);
  Shown shown = ShowText(dir);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "No army took part in this tournament.\n");
}

// ---------------------------------------------------------------------------------------------
// Files written here byte for byte

const std::vector<std::string> kHeader = {
    "Tournament Mode Battle Statistics", " ",
    "Round               South         Wins            North         Wins ",
    "-----------------   ------------------            ------------------"};

// Pads a name of at most 12 bytes to exactly 12 with spaces; "A.WAR" gets 7. Every name written in
// these tests fits.
std::string Name12(const std::string& name) { return name + std::string(12 - name.size(), ' '); }

std::string Wins3(int wins) {
  // A sign or a space, then the digits, then spaces, cut to 3 bytes: 2 gives " 2 ", -1 gives "-1
  // ", and 10 gives " 10".
  std::string text = (wins < 0 ? "-" : " ") + std::to_string(wins < 0 ? -wins : wins);
  return (text + "  ").substr(0, 3);
}

std::string RoundLine(const std::string& south, int southWins, const std::string& north,
                      int northWins) {
  // "Battles won:" padded to 20 bytes puts the south name at column 21 and its wins at byte 33.
  // Fourteen bytes of " vs " padding put the north name at column 51 and its wins at byte 63.
  // These are the offsets SeenInReport reads back.
  return "Battles won:        " + Name12(south) + " " + Wins3(southWins) + "      vs      " +
         Name12(north) + " " + Wins3(northWins);
}

std::string Report(const std::vector<std::string>& lines) {
  std::vector<std::string> all = kHeader;
  all.insert(all.end(), lines.begin(), lines.end());
  return CrLfLines(all);
}

std::string Queue(const std::vector<std::string>& armies) {
  std::string bytes;
  // Each name is padded to 12 bytes and ends in \r\n. The queue closes with a line of 12 zero
  // bytes.
  for (const auto& army : armies) bytes += Name12(army) + "\r\n";
  return bytes + std::string(12, '\0') + "\r\n";
}

struct Files {
  // Optional, so that a case can drop a whole file; Put writes only the files that are present.
  std::optional<std::string> report, queue, tally;
};

void Put(const ScratchDir& dir, const Files& files) {
  auto put = [&](const char* name, const std::optional<std::string>& bytes) {
    if (bytes) dir.Write(name, *bytes);
  };
  put("tstats.dat", files.report);
  put("warlist.dat", files.queue);
  put("batstat.dat", files.tally);
}

// A.WAR beat B.WAR 2 to 1 and went to the back, behind C.WAR, which now fights it.
Files ThreeArmiesAfterRoundOne() {
  // The tally " 1 ", " 0 " is the current round so far, shown as "C.WAR 1 - 0 A.WAR, under way".
  return {Report({RoundLine("A.WAR", 2, "B.WAR", 1)}), Queue({"C.WAR", "A.WAR"}),
          CrLfLines({" 1 ", " 0 "})};
}

// Each case breaks one thing in an otherwise valid three-army tournament.
TEST(BracketText, ReportsFilesItCannotReadAsABracketAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"a line that is not a round line",
       [](Files& f) { *f.report += "Battles lost:       A.WAR\r\n"; },
       "tstats.dat line 6 is not a round line"},
      {"a round line cut off in the middle",
       [](Files& f) { *f.report += RoundLine("C.WAR", 1, "A.WAR", 2).substr(0, 40) + "\r\n"; },
       "tstats.dat line 6 is not a round line"},
      {"a report cut off before its line end",
       [](Files& f) { f.report->resize(f.report->size() - 2); },
       "tstats.dat line 5 has no line end"},
      {"a winner that is not in the queue",
       [](Files& f) { f.queue = Queue({"C.WAR", "D.WAR"}); },
       "tstats.dat line 5 does not fit warlist.dat: D.WAR went on in the queue where a winner "
       "of A.WAR and B.WAR belongs"},
      {"the army with fewer battles went on",
       [](Files& f) { f.queue = Queue({"C.WAR", "B.WAR"}); },
       "tstats.dat line 5 does not fit warlist.dat: A.WAR won more battles, but B.WAR went on"},
      {"a winner named while armies are still in the queue",
       [](Files& f) { *f.report += CrLfLines({std::string(68, '-'), "The tournament winner is: A.WAR"}); },
       "tstats.dat names A.WAR as the winner, but warlist.dat still holds 2 armies"},
      {"a round line after the winner",
       [](Files& f) {
         *f.report += CrLfLines({std::string(68, '-'), "The tournament winner is: A.WAR",
                                 RoundLine("C.WAR", 0, "A.WAR", 3)});
       },
       "tstats.dat line 8 is a round line after the tournament's winner"},
      {"the report names another winner than the queue",
       [](Files& f) {
         *f.report += CrLfLines({RoundLine("C.WAR", 0, "A.WAR", 3), std::string(68, '-'),
                                 "The tournament winner is: C.WAR"});
         // The queue keeps A.WAR, which contradicts the winner named in the report.
         f.queue = Queue({"A.WAR"});
       },
       "tstats.dat names C.WAR as the winner, but warlist.dat holds A.WAR"},
      {"an empty queue after a round", [](Files& f) { f.queue = Queue({}); },
       "warlist.dat holds no army, but tstats.dat has 1 round line"},
      {"a queue line that is not a 12-byte name",
       [](Files& f) { f.queue = "C.WAR\r\nA.WAR\r\n"; },
       "warlist.dat line 1 is not a 12-byte army name"},
      {"a tally that is not two numbers", [](Files& f) { f.tally = "two\r\n"; },
       "batstat.dat does not hold the two counts of the round"},
      {"no tally", [](Files& f) { f.tally.reset(); }, "batstat.dat is missing"},
      {"no report", [](Files& f) { f.report.reset(); },
       "tstats.dat is missing: no tournament was started here"},
      {"no queue", [](Files& f) { f.queue.reset(); }, "warlist.dat is missing"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScratchDir dir;
    Files files = ThreeArmiesAfterRoundOne();
    test.change(files);
    Put(dir, files);
    // An old page stands in the directory, so the test can see that a failed read neither replaces
    // it nor removes it.
    dir.Write("bracket.html", "the page of before");
    auto before = dir.Files();

    Shown shown = ShowText(dir);
    // A failure gives status 1, nothing on `out`, and exactly one line on `err`, made of the
    // prefix, the directory and the cause.
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "runzelka: cannot show " + dir.path().string() + " as a bracket: " +
                             test.message + "\n");
    // Files that cannot be read as a bracket make WriteBracketPage return false. A failure to put
    // the page in place throws instead, as the last test shows.
    EXPECT_FALSE(runzelka::WriteBracketPage(dir.path().string()));
    EXPECT_EQ(dir.Files(), before);
  }

  // A directory that does not exist has a message of its own. The fresh `dir` is used afterwards
  // for the untouched files.
  ScratchDir dir;
  std::ostringstream out, err;
  std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(runzelka::ShowBracket(missing, out, err, false), 1);
  EXPECT_EQ(err.str(), "runzelka: cannot show " + missing + " as a bracket: there is no such "
                       "directory\n");

  // The same files untouched are a bracket.
  Put(dir, ThreeArmiesAfterRoundOne());
  // The valid files give one played round and round 2 under way, with C.WAR first in the queue as
  // south.
  Shown shown = ShowText(dir);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "3 armies, 2 rounds: 1 played, round 2 under way.\n\nChampion: winner of round 2\n"
            "`- Round 2: C.WAR 1 - 0 A.WAR, under way\n"
            "   `- Round 1: A.WAR 2 - 1 B.WAR, won by A.WAR\n");
}

// A level round is won by one of the pair, so the round line alone does not say which: the
// queue does.
TEST(BracketText, ALevelRoundIsWonByTheArmyTheQueueKept) {
  // A 1 - 1 tally is read once with A.WAR kept and once with B.WAR kept, and each time the kept
  // army is named the winner.
  for (const char* kept : {"A.WAR", "B.WAR"}) {
    SCOPED_TRACE(kept);
    runzelka::Bracket bracket = runzelka::ReadBracket(
        {Report({RoundLine("A.WAR", 1, "B.WAR", 1)}), Queue({"C.WAR", kept}), CrLfLines({" 0 ", " 0 "})});
    EXPECT_EQ(runzelka::BracketText(bracket, false),
              "3 armies, 2 rounds: 1 played, round 2 under way.\n\nChampion: winner of round 2\n"
              "`- Round 2: C.WAR 0 - 0 " + std::string(kept) + ", under way\n"
              "   `- Round 1: A.WAR 1 - 1 B.WAR, won by " + kept + "\n");
  }
}

// Names come from file names: they never steer the terminal nor break the page.
TEST(BracketText, NamesCannotSteerTheTerminalOrBreakThePage) {
  // Both names are 10 bytes and fit the 12-byte queue lines. One holds an escape that clears a
  // terminal, the other holds characters that are special in HTML.
  const std::string escape = "E\x1b[2J.WAR";
  const std::string markup = "<i>&'\".WAR";
  runzelka::Bracket bracket =
      runzelka::ReadBracket({Report({}), Queue({escape, markup}), CrLfLines({" 0 ", " 0 "})});
  for (bool terminal : {false, true}) {
    std::string text = runzelka::BracketText(bracket, terminal);
    // The escape byte of the name is printed as '?'.
    EXPECT_NE(text.find("E?[2J.WAR"), std::string::npos) << text;
    std::string withoutColour = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
    // Once the text's own colour codes are removed, no escape byte may be left, whatever the names
    // hold.
    EXPECT_EQ(withoutColour.find('\x1b'), std::string::npos);
    // The text keeps the markup characters as they are; only the page has to escape them.
    EXPECT_NE(text.find("<i>&'\".WAR"), std::string::npos) << text;
  }
  std::string page = runzelka::BracketPage(bracket);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // On the page they appear as HTML entities, with ' written as &#39;.
  EXPECT_NE(page.find("&lt;i&gt;&amp;&#39;&quot;.WAR"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The page at every size

// A tournament of `armies` numbered armies after `played` rounds, the south army winning two
// rounds in three, written as zelka writes it.
Files Simulated(int armies, int played) {
  // Names run A000.WAR, A001.WAR and so on; %03d keeps them at 8 bytes up to 1000 armies.
  std::vector<std::string> queue;
  for (int i = 0; i < armies; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "A%03d.WAR", i);
    queue.push_back(name);
  }
  std::vector<std::string> lines;
  for (int round = 1; round <= played && queue.size() > 1; ++round) {
    // South wins rounds 1 and 2 and north wins round 3, and so on, each by 2 to 1. With 3 armies
    // and 2 rounds played, A000 beats A001, then A002 beats A000, and A002 is left alone.
    bool southWins = round % 3 != 0;
    std::string south = queue[0], north = queue[1];
    queue.erase(queue.begin(), queue.begin() + 2);
    lines.push_back(RoundLine(south, southWins ? 2 : 1, north, southWins ? 1 : 2));
    queue.push_back(southWins ? south : north);
  }
  // Once a single army remains, the rule and the winner line are added, as in a finished report.
  // The tally is " 1 ", " 0 " in every case.
  if (queue.size() == 1) {
    lines.push_back(std::string(68, '-'));
    lines.push_back("The tournament winner is: " + queue[0]);
  }
  return {Report(lines), Queue(queue), CrLfLines({" 1 ", " 0 "})};
}

struct Box {
  int x, y, width, height;
};

std::vector<Box> Boxes(const std::string& page) {
  std::vector<Box> boxes;
  // The attributes must come in this order, and only rects with class "box" count.
  std::regex rect(R"re(<rect class="box" x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), rect), end; it != end; ++it)
    boxes.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]),
                     std::stoi((*it)[4])});
  return boxes;
}

TEST(BracketPage, EveryRoundHasABoxOfItsOwnAtEverySize) {
  // Each size is read at its start, halfway through and finished. With 2 armies, armies / 2 is 1,
  // which is already the end.
  for (int armies : {2, 13, 49, 500}) {
    for (int played : {0, armies / 2, armies - 1}) {
      SCOPED_TRACE(std::to_string(armies) + " armies, " + std::to_string(played) + " played");
      Files files = Simulated(armies, played);
      runzelka::Bracket bracket = runzelka::ReadBracket({files.report, files.queue, files.tally});
      std::string page = runzelka::BracketPage(bracket);

      std::smatch size;
      ASSERT_TRUE(std::regex_search(page, size, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)")re")));
      int width = std::stoi(size[1]), height = std::stoi(size[2]);
      std::vector<Box> boxes = Boxes(page);
      // A tournament of n armies has n - 1 rounds, and the champion has a box of its own.
      ASSERT_EQ(boxes.size(), static_cast<std::size_t>(armies)) << "a box per round, and the champion's";
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& a = boxes[i];
        // Every box must lie within the width and height of the svg element.
        EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= width && a.y + a.height <= height);
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
          const Box& b = boxes[j];
          // Two boxes are apart when one lies wholly to one side of the other on either axis;
          // boxes that share only an edge count as apart.
          bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                       b.y + b.height <= a.y;
          ASSERT_TRUE(apart) << "boxes " << i << " and " << j << " overlap";
        }
      }
      for (int i = 0; i < armies; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "A%03d.WAR", i);
        // Every army is named as the whole text of some element.
        EXPECT_NE(page.find(std::string(">") + name + "<"), std::string::npos) << name;
      }
      // Only a finished tournament has no refresh, and no round is marked as fighting. Until then
      // exactly one round is, and with 0 played that is round 1.
      bool over = played == armies - 1;
      EXPECT_EQ(page.find("http-equiv=\"refresh\"") != std::string::npos, !over);
      std::regex fighting("class=\"round fighting\"");
      EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), fighting),
                              std::sregex_iterator()),
                over ? 0 : 1);
    }
  }
}

TEST(BracketPage, WrittenWholeBesideTheTournament) {
  ScratchDir dir;
  Put(dir, ThreeArmiesAfterRoundOne());
  ASSERT_TRUE(runzelka::WriteBracketPage(dir.path().string()));
  std::string page = dir.Read("bracket.html");
  // The written page must equal the page built from the same three files.
  EXPECT_EQ(page, runzelka::BracketPage(runzelka::ReadBracket(
                      {dir.Read("tstats.dat"), dir.Read("warlist.dat"), dir.Read("batstat.dat")})));
  // The title is the plain sentence for the round under way.
  EXPECT_NE(page.find("<title>Round 2: C.WAR 1 - 0 A.WAR, under way</title>"), std::string::npos);
  std::set<std::string> names;
  for (const auto& [name, bytes] : dir.Files()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"batstat.dat", "bracket.html", "tstats.dat",
                                          "warlist.dat"}));

  // A page that cannot be put in place is a failure to write, not a page left half done.
  fs::remove(dir.path() / "bracket.html");
  fs::create_directory(dir.path() / "bracket.html");
  EXPECT_THROW(runzelka::WriteBracketPage(dir.path().string()), runzelka::FileError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "bracket.html"));
}

}  // namespace
}  // namespace zelka::testing
