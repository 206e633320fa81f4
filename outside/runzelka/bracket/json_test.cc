// runzelka --bracket --json read back by a real JSON parser (python3's json module) and checked
// against the tournament as its report and the queue rule give it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver_testing.h"
#include "tests/hand_play.h"
#include "tests/program_run.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

// Reads the document strictly (no control bytes inside strings, exactly the documented fields)
// and prints it back one fact a line, every name as the hex of its bytes: a name read back as
// anything but its own bytes shows.
constexpr const char* kReadBack = R"py(
import json, sys
doc = json.loads(sys.stdin.buffer.read().decode('ascii'))
assert set(doc) == {'armies', 'rounds', 'played', 'over', 'champion'}, sorted(doc)
def name(value):
    return '-' if value is None else value.encode('latin-1').hex()
def number(value):
    assert value is None or type(value) is int, value
    return '-' if value is None else str(value)
lines = ['armies ' + ' '.join(name(army) for army in doc['armies'])]
for round in doc['rounds']:
    assert set(round) == {'round', 'state', 'south', 'north', 'winner'}, sorted(round)
    words = ['round', number(round['round']), round['state']]
    for side in (round['south'], round['north']):
        assert set(side) == {'army', 'from_round', 'wins'}, sorted(side)
        words += [name(side['army']), number(side['from_round']), number(side['wins'])]
    lines.append(' '.join(words + [name(round['winner'])]))
assert type(doc['played']) is int and type(doc['over']) is bool
lines.append('played ' + str(doc['played']))
lines.append('over ' + str(doc['over']).lower())
lines.append('champion ' + name(doc['champion']))
print('\n'.join(lines))
)py";

std::string Python() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string candidate = std::string(dir) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "python3 is missing; scripts/setup installs it";
  return "python3";
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string NameFact(const std::optional<std::string>& name) { return name ? Hex(*name) : "-"; }

struct ReadBack {
  int status = -1;
  std::string facts;
  std::string json;
};

ReadBack ReadJson(const ScratchDir& dir) {
  ProgramResult shown = RunProgram(ProgramPath("runzelka"), {"--bracket", "--json", "."},
                                   dir.path());
  EXPECT_EQ(shown.err, "");
  ReadBack back;
  back.status = shown.status;
  back.json = shown.out;
  for (char c : shown.out)
    EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << "byte " << int(c) << " in\n" << shown.out;
  ProgramOptions options;
  options.input = shown.out;
  ProgramResult parsed = RunProgram(Python(), {"-c", kReadBack}, dir.path(), options);
  EXPECT_EQ(parsed.status, 0) << parsed.err << "\n" << shown.out;
  back.facts = parsed.out;
  return back;
}

// A round as the queue rule makes it: the first two of the queue meet and the winner joins the
// back. Winners of rounds not yet played are unknown.
struct Side {
  std::optional<std::string> army;
  int fromRound = 0;
};

// The facts a bracket must read back as: `armies` in their first order, the winners of the
// played rounds with their battles, and the tally of the round under way when not over.
std::string ExpectedFacts(const std::vector<std::string>& armies, const SeenTournament& seen,
                          bool over) {
  std::vector<Side> queue;
  for (const auto& army : armies) queue.push_back({army, 0});
  std::string facts = "armies";
  for (const auto& army : armies) facts += " " + Hex(army);
  facts += "\n";
  const int rounds = armies.empty() ? 0 : static_cast<int>(armies.size()) - 1;
  const int played = static_cast<int>(seen.rounds.size());
  for (int number = 1; number <= rounds; ++number) {
    Side south = queue[0], north = queue[1];
    queue.erase(queue.begin(), queue.begin() + 2);
    std::string state = number <= played ? "played" : number == played + 1 ? "under_way" : "to_come";
    const SeenRound* round = number <= played ? &seen.rounds[number - 1]
                             : state == "under_way" ? &seen.current
                                                    : nullptr;
    auto side = [&](const Side& s, int wins) {
      return NameFact(s.army) + " " + (s.fromRound ? std::to_string(s.fromRound) : "-") + " " +
             (round ? std::to_string(wins) : "-");
    };
    std::optional<std::string> winner;
    if (state == "played") {
      EXPECT_EQ(round->south, *south.army) << "round " << number;
      EXPECT_EQ(round->north, *north.army) << "round " << number;
      winner = round->winner;
    }
    facts += "round " + std::to_string(number) + " " + state + " " +
             side(south, round ? round->southWins : 0) + " " +
             side(north, round ? round->northWins : 0) + " " + NameFact(winner) + "\n";
    queue.push_back({winner, number});
  }
  facts += "played " + std::to_string(played) + "\nover " + (over ? "true" : "false") + "\n";
  std::optional<std::string> champion;
  if (over && !armies.empty()) champion = played ? seen.rounds.back().winner : armies[0];
  return facts + "champion " + NameFact(champion) + "\n";
}

TEST(BracketJson, RealTournamentsReadBackExactlyByAJsonParser) {
  struct Case {
    int armies;
    int stopRounds;  // -1: the driver plays it to the end; else played by hand up to here
    int stopBattles;
  };
  for (const Case& test : std::vector<Case>{{1, -1, 0}, {2, -1, 0}, {13, -1, 0}, {49, -1, 0},
                                            {13, 5, 2}, {13, 0, 0}}) {
    SCOPED_TRACE(std::to_string(test.armies) + " armies, stopped after " +
                 std::to_string(test.stopRounds) + " rounds");
    ScratchDir dir;
    std::vector<std::string> armies = LayOut(dir, test.armies);
    SeenTournament seen;
    if (test.stopRounds < 0) {
      ProgramOptions options;
      options.environment = QuietEnvironment();
      ProgramResult run = RunProgram(ProgramPath("runzelka"), {"--fast"}, dir.path(), options);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      std::istringstream report(dir.Read("tstats.dat"));
      for (std::string line; std::getline(report, line);) {
        if (!line.starts_with("Battles won:")) continue;
        auto field = [&](std::size_t at) {
          std::string name = line.substr(at, 12);
          return name.substr(0, name.find(' '));
        };
        SeenRound round{field(20), field(50), std::stoi(line.substr(33, 3)),
                        std::stoi(line.substr(63, 3)), ""};
        round.winner = round.southWins > round.northWins ? round.south : round.north;
        seen.rounds.push_back(round);
      }
    } else {
      StartByHand(dir);
      while (static_cast<int>(seen.rounds.size()) < test.stopRounds ||
             seen.currentBattles < test.stopBattles)
        ASSERT_TRUE(StepByHand(dir, seen));
    }
    auto before = dir.Files();
    ReadBack back = ReadJson(dir);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.facts, ExpectedFacts(armies, seen, test.stopRounds < 0)) << back.json;
    EXPECT_EQ(dir.Files(), before) << "the bracket changed a file";
  }
}

std::string Name12(const std::string& name) { return name + std::string(12 - name.size(), ' '); }

// Names are file names: quotes, backslashes, control bytes and bytes beyond ASCII all come back
// as the bytes they are, and none reaches the output raw.
TEST(BracketJson, HostileNamesReadBackAsTheirBytes) {
  const std::vector<std::string> armies = {"\"q\\\\.WAR", std::string("E\x1b[2J\0.WAR", 10),
                                           "\xe9t\xe9.WAR", "T\tB\x7f\xff.WAR"};
  ScratchDir dir;
  std::string report = CrLfLines(
      {"Tournament Mode Battle Statistics", " ",
       "Round               South         Wins            North         Wins ",
       "-----------------   ------------------            ------------------",
       "Battles won:        " + Name12(armies[0]) + "  1       vs      " + Name12(armies[1]) +
           "  2 "});
  dir.Write("tstats.dat", report);
  dir.Write("warlist.dat", CrLfLines({Name12(armies[2]), Name12(armies[3]), Name12(armies[1]),
                                      std::string(12, '\0')}));
  dir.Write("batstat.dat", CrLfLines({" 0 ", " 1 "}));
  SeenTournament seen;
  seen.rounds.push_back({armies[0], armies[1], 1, 2, armies[1]});
  seen.current = {armies[2], armies[3], 0, 1, ""};

  ReadBack back = ReadJson(dir);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.facts, ExpectedFacts(armies, seen, false)) << back.json;
}

// Files that are no bracket: status 1 and the text's own line, nothing on standard output.
TEST(BracketJson, RefusesWhatTheTextRefuses) {
  ScratchDir dir;
  dir.Write("tstats.dat", "not a report\r\n");
  dir.Write("warlist.dat", CrLfLines({"A.WAR       "}));
  for (const std::string where : {".", "missing"}) {
    ProgramResult text = RunProgram(ProgramPath("runzelka"), {"--bracket", where}, dir.path());
    ProgramResult json =
        RunProgram(ProgramPath("runzelka"), {"--bracket", "--json", where}, dir.path());
    EXPECT_EQ(text.status, 1) << where;
    EXPECT_EQ(json.status, 1) << where;
    EXPECT_EQ(json.out, "") << where;
    EXPECT_NE(json.err, "") << where;
    EXPECT_EQ(json.err, text.err) << where;
  }
}

}  // namespace
}  // namespace zelka::testing
