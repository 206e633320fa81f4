// Every mode against every state file gone wrong, and writes cut off by a full disk: a run ends
// as the rules say and leaves no file changed that it had no business changing, nor a torn one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "tests/program_run.h"

namespace zelka {
namespace {

namespace fs = std::filesystem;
using testing::CrLfLines;
using testing::ProgramOptions;
using testing::ProgramPath;
using testing::ProgramResult;
using testing::RunProgram;
using testing::ScratchDir;
using Files = std::map<std::string, std::string>;
using Names = std::set<std::string>;

enum class Condition { kMissing, kEmpty, kCutShort, kGarbage, kReadOnly, kDirectory };
constexpr Condition kConditions[] = {Condition::kMissing,  Condition::kEmpty,
                                     Condition::kCutShort, Condition::kGarbage,
                                     Condition::kReadOnly, Condition::kDirectory};

const char* ConditionName(Condition condition) {
  switch (condition) {
    case Condition::kMissing: return "missing";
    case Condition::kEmpty: return "empty";
    case Condition::kCutShort: return "cut short";
    case Condition::kGarbage: return "garbage";
    case Condition::kReadOnly: return "read-only";
    case Condition::kDirectory: return "a directory";
  }
  return "?";
}

const char* const kStateFiles[] = {"tconf.dat",   "batstat.dat", "tround.dat", "warlist.dat",
                                   "results.dat", "trun.bat",    "tstats.dat", "final.dat"};

// Two lines of bytes that are neither numbers nor army names: no digit, no ".", no comma.
const std::string kGarbage = "\x01\xfe\xffjunk#\x7f\r\n%$\x80\x02stuff!\r\n";
// A mid-tournament directory has no final.dat; one left from an earlier tournament holds this.
const std::string kOldEndMark = " 1 \r\n";
// The user nobody, for whom chmod 0444 is binding even when the tests run as root.
constexpr int kNobody = 65534;

// The state files of a tournament of `armies` after its start run and `battleSteps` steps, in
// each of which A.WAR won; the army files are there too.
Files PlayedTournament(const std::vector<std::string>& armies, int battleSteps) {
  ScratchDir dir;
  dir.Write("tconf.dat", CrLfLines({" 2 ", " 3 "}));
  dir.Write("batstat.dat", CrLfLines({" 0 ", " 0 "}));
  for (const auto& army : armies) dir.Write(army, "army\n");
  if (RunProgram(ProgramPath("zelka"), {}, dir.path()).status != 0) return {};
  for (int step = 0; step < battleSteps; ++step) {
    dir.Write("results.dat", "A.WAR\r\n");
    if (RunProgram(ProgramPath("zelka"), {"continue"}, dir.path()).status != 0) return {};
  }
  return dir.Files();
}

constexpr fs::perms kReadable =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kWritable =
    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

void Put(const ScratchDir& dir, const std::string& name, const std::string& bytes,
         fs::perms perms) {
  dir.Write(name, bytes);
  fs::permissions(dir.path() / name, perms);
}

// Lays the files out so that every user may change them, as in the run's own directory.
void Lay(const ScratchDir& dir, const Files& files) {
  fs::permissions(dir.path(), fs::perms::all);
  for (const auto& [name, bytes] : files) Put(dir, name, bytes, kReadable | kWritable);
}

void Spoil(const ScratchDir& dir, const Files& base, const std::string& name, Condition condition) {
  const std::string bytes = base.count(name) ? base.at(name) : kOldEndMark;
  fs::remove(dir.path() / name);
  switch (condition) {
    case Condition::kMissing: break;
    case Condition::kEmpty: Put(dir, name, "", kReadable | kWritable); break;
    case Condition::kCutShort:
      Put(dir, name, bytes.substr(0, bytes.size() / 2), kReadable | kWritable);
      break;
    case Condition::kGarbage: Put(dir, name, kGarbage, kReadable | kWritable); break;
    case Condition::kReadOnly: Put(dir, name, bytes, kReadable); break;
    case Condition::kDirectory:
      fs::create_directory(dir.path() / name);
      fs::permissions(dir.path() / name, fs::perms::all);
      break;
  }
}

// Who the runs go as: as root, nobody, so that read-only files refuse writes; otherwise the
// tests' own user. Empty when read-only files cannot be had at all.
std::optional<int> RunningUser() {
  if (geteuid() != 0) return -1;
  ScratchDir dir;
  Lay(dir, {{"tconf.dat", CrLfLines({" 2 ", " 3 "})}, {"batstat.dat", CrLfLines({" 0 ", " 0 "})}});
  ProgramOptions asNobody;
  asNobody.userId = kNobody;
  if (RunProgram(ProgramPath("zelka"), {"help"}, dir.path(), asNobody).status != 0)
    return std::nullopt;
  return kNobody;
}

Names NamesOf(std::initializer_list<const char*> names) {
  return Names(names.begin(), names.end());
}

// What a run must do when one state file is in one condition.
struct Outcome {
  const char* file;
  std::vector<Condition> conditions;
  int status;
  Names mayChange;
};

const std::vector<Condition> kUnreadable = {Condition::kMissing, Condition::kEmpty,
                                            Condition::kCutShort, Condition::kDirectory};
const std::vector<Condition> kUnwritable = {Condition::kReadOnly, Condition::kDirectory};
const std::vector<Condition> kNothingToRead = {Condition::kMissing, Condition::kEmpty,
                                               Condition::kDirectory};

// One mode run in one prepared directory. Every file and condition not listed in `outcomes`
// must give status 0 and change only `writes`, the files the mode writes when all is well.
struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  const Files& base;
  Names writes;
  std::vector<Outcome> outcomes;
};

const Files& MidTournament() {
  // Round 1 of four armies at its last battle: the next step closes the round.
  static const Files files = PlayedTournament({"A.WAR", "B.WAR", "C.WAR", "D.WAR"}, 2);
  return files;
}

const Files& LastBattle() {
  // Two armies at their last battle: the next step closes the only round and ends it all.
  static const Files files = PlayedTournament({"A.WAR", "B.WAR"}, 2);
  return files;
}

std::vector<Scenario> Scenarios() {
  const Names start =
      NamesOf({"batstat.dat", "tround.dat", "warlist.dat", "tstats.dat", "trun.bat"});
  const Names step =
      NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat", "trun.bat"});
  const Names last =
      NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat", "final.dat"});
  const Names ended = NamesOf({"tstats.dat", "final.dat"});
  const Names none;
  // Start-up reads these two in every mode; words in them read as 0.
  const std::vector<Outcome> startUp = {
      {"tconf.dat", kUnreadable, 1, none},
      {"batstat.dat", kUnreadable, 1, none},
  };
  auto with = [](std::vector<Outcome> outcomes, const std::vector<Outcome>& more) {
    outcomes.insert(outcomes.end(), more.begin(), more.end());
    return outcomes;
  };
  return {
      {"start run", {}, "", MidTournament(), start,
       with(startUp, {
           // Writes in order: batstat, tround, warlist, tstats, trun.bat.
           {"batstat.dat", {Condition::kReadOnly}, 1, none},
           {"tround.dat", kUnwritable, 1, NamesOf({"batstat.dat"})},
           {"warlist.dat", kUnwritable, 1, NamesOf({"batstat.dat", "tround.dat"})},
           {"tstats.dat", kUnwritable, 1, NamesOf({"batstat.dat", "tround.dat", "warlist.dat"})},
           {"trun.bat", kUnwritable, 1,
            NamesOf({"batstat.dat", "tround.dat", "warlist.dat", "tstats.dat"})},
       })},
      {"battle step", {"continue"}, "", MidTournament(), step,
       with(startUp, {
           // Every read comes before the first write; then tround, tstats, batstat, warlist,
           // trun.bat.
           {"tround.dat", kNothingToRead, 1, none},
           {"tround.dat", {Condition::kReadOnly}, 1, none},
           {"warlist.dat", kNothingToRead, 1, none},
           // Without its terminator the queue loses C.WAR and D.WAR, and A.WAR has won.
           {"warlist.dat", {Condition::kCutShort}, 0,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat", "final.dat"})},
           {"warlist.dat", {Condition::kGarbage}, 0, ended},
           {"warlist.dat", {Condition::kReadOnly}, 1,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat"})},
           {"results.dat", kNothingToRead, 1, none},
           {"batstat.dat", {Condition::kReadOnly}, 1, NamesOf({"tround.dat", "tstats.dat"})},
           {"tstats.dat", kUnwritable, 1, NamesOf({"tround.dat"})},
           // trun.bat tells whether the last battle was fought: read first, written last.
           {"trun.bat", {Condition::kDirectory}, 1, none},
           {"trun.bat", {Condition::kReadOnly}, 1,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat"})},
       })},
      {"last battle step", {"continue"}, "", LastBattle(), last,
       with(startUp, {
           // Writes in order: tround, tstats, batstat, warlist, tstats again, final.dat.
           {"tround.dat", kNothingToRead, 1, none},
           {"tround.dat", {Condition::kReadOnly}, 1, none},
           {"warlist.dat", kNothingToRead, 1, none},
           // Without its terminator the winner takes B.WAR's line and the queue is left
           // empty; the step fails reading back the roster it has just written.
           {"warlist.dat", {Condition::kCutShort}, 1,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat"})},
           {"warlist.dat", {Condition::kGarbage}, 0, ended},
           {"warlist.dat", {Condition::kReadOnly}, 1,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat"})},
           {"results.dat", kNothingToRead, 1, none},
           {"trun.bat", {Condition::kDirectory}, 1, none},
           {"batstat.dat", {Condition::kReadOnly}, 1, NamesOf({"tround.dat", "tstats.dat"})},
           {"tstats.dat", kUnwritable, 1, NamesOf({"tround.dat"})},
           {"final.dat", kUnwritable, 1,
            NamesOf({"tround.dat", "tstats.dat", "batstat.dat", "warlist.dat"})},
       })},
      {"configure", {"configure"}, "1\n3\n", MidTournament(), NamesOf({"tconf.dat"}),
       with(startUp, {{"tconf.dat", {Condition::kReadOnly}, 1, none}})},
      {"usage screen", {"help"}, "", MidTournament(), none, startUp},
  };
}

Outcome Expected(const Scenario& scenario, const std::string& file, Condition condition) {
  for (const Outcome& outcome : scenario.outcomes) {
    const auto& conditions = outcome.conditions;
    if (outcome.file == file &&
        std::find(conditions.begin(), conditions.end(), condition) != conditions.end())
      return outcome;
  }
  return {"", {condition}, 0, scenario.writes};
}

ProgramResult RunIn(const ScratchDir& dir, const Scenario& scenario, int userId) {
  ProgramOptions options;
  options.input = scenario.input;
  options.userId = userId;
  return RunProgram(ProgramPath("zelka"), scenario.args, dir.path(), options);
}

// A file's bytes, none when it is missing.
std::optional<std::string> Content(const Files& files, const std::string& name) {
  auto found = files.find(name);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// A failed run's file is the clean run's, or, for the report, which the last step appends to
// twice, the clean run's cut after a whole line.
bool WrittenWhole(const std::string& name, const std::optional<std::string>& after,
                  const std::optional<std::string>& clean) {
  if (after == clean) return true;
  if (name != "tstats.dat" || !after || !clean) return false;
  return clean->starts_with(*after) && after->ends_with("\r\n");
}

Names NamesIn(const Files& one, const Files& other) {
  Names names;
  for (const auto& [name, bytes] : one) names.insert(name);
  for (const auto& [name, bytes] : other) names.insert(name);
  return names;
}

TEST(FaultMatrix, EveryModeAgainstEveryStateFileGoneWrong) {
  ASSERT_FALSE(MidTournament().empty());
  ASSERT_FALSE(LastBattle().empty());
  const std::optional<int> user = RunningUser();
  if (!user) std::cout << "[ SKIPPED  ] read-only cases: running as root, and zelka cannot be "
                          "run as user 65534 to make chmod 0444 binding\n";
  for (const Scenario& scenario : Scenarios()) {
    // What the run writes when nothing is wrong: a file a failed write left behind must be
    // this or its old self.
    ScratchDir clean;
    Lay(clean, scenario.base);
    ASSERT_EQ(RunIn(clean, scenario, user.value_or(-1)).status, 0) << scenario.name;
    const Files reference = clean.Files();

    for (const char* file : kStateFiles) {
      for (Condition condition : kConditions) {
        if (condition == Condition::kReadOnly && !user) continue;
        const std::string label =
            std::string(scenario.name) + ", " + file + " " + ConditionName(condition);
        const Outcome expected = Expected(scenario, file, condition);
        ScratchDir dir;
        Lay(dir, scenario.base);
        Spoil(dir, scenario.base, file, condition);
        const Files before = dir.Files();
        const ProgramResult run = RunIn(dir, scenario, user.value_or(-1));
        const Files after = dir.Files();

        EXPECT_EQ(run.status, expected.status) << label << "\n" << run.err;
        if (expected.status == 0) {
          EXPECT_EQ(run.err, "") << label;
          EXPECT_EQ(run.out.find("Error: "), std::string::npos) << label;
        } else {
          EXPECT_NE(run.out.find("Error: "), std::string::npos) << label << "\n" << run.out;
          EXPECT_NE(run.err.find(file), std::string::npos) << label << "\n" << run.err;
        }
        for (const std::string& name : NamesIn(before, after)) {
          if (Content(before, name) == Content(after, name)) continue;
          EXPECT_TRUE(expected.mayChange.count(name)) << label << ": " << name << " changed";
          // With its input intact, a failed run can only have done some of the clean run's
          // writes, each one whole.
          const bool inputIntact =
              condition == Condition::kReadOnly || condition == Condition::kDirectory;
          if (expected.status != 0 && inputIntact) {
            EXPECT_TRUE(WrittenWhole(name, Content(after, name), Content(reference, name)))
                << label << ": " << name << " is torn:\n" << after.at(name);
          }
        }
      }
    }
  }
}

// A run whose writes stop at a file-size limit, as on a full disk.
struct LimitCase {
  const char* what;
  std::vector<std::string> args;
  Files base;
  long long limit;
  Names written;  // the clean run's writes that come before the failing one
  const char* failing;
};

TEST(WriteFailure, OldFilesStayWholeAndOnlyEarlierWritesAreDone) {
  const std::vector<std::string> four = {"A.WAR", "B.WAR", "C.WAR", "D.WAR"};
  Files fresh = {{"tconf.dat", CrLfLines({" 2 ", " 3 "})},
                 {"batstat.dat", CrLfLines({" 0 ", " 0 "})}};
  for (const auto& army : four) fresh[army] = "army\n";
  Files started = PlayedTournament(four, 0);
  started["results.dat"] = "A.WAR\r\n";
  const LimitCase cases[] = {
      // The 179-byte report header does not fit; the roster of 70 does. After round 1 the
      // report holds more than the header, so the header has to be written.
      {"start run", {}, PlayedTournament(four, 3), 100,
       NamesOf({"batstat.dat", "tround.dat", "warlist.dat"}), "tstats.dat"},
      {"start run in a new directory", {}, fresh, 100,
       NamesOf({"batstat.dat", "tround.dat", "warlist.dat"}), "tstats.dat"},
      // The 70-byte roster is cut after 60 bytes. The first step turns the terminator's NUL
      // bytes into blanks, so the roster has to be written.
      {"battle step", {"continue"}, started, 60,
       NamesOf({"tround.dat", "batstat.dat"}), "warlist.dat"},
      // The round line is cut after 21 of its 68 bytes.
      {"closing step", {"continue"}, PlayedTournament(four, 2), 200,
       NamesOf({"tround.dat"}), "tstats.dat"},
  };
  for (const LimitCase& c : cases) {
    ASSERT_FALSE(c.base.empty()) << c.what;
    ScratchDir clean;
    Lay(clean, c.base);
    ASSERT_EQ(RunProgram(ProgramPath("zelka"), c.args, clean.path()).status, 0) << c.what;
    const Files reference = clean.Files();

    ScratchDir dir;
    Lay(dir, c.base);
    ProgramOptions limited;
    limited.fileSizeLimit = c.limit;
    const ProgramResult run = RunProgram(ProgramPath("zelka"), c.args, dir.path(), limited);
    const Files after = dir.Files();
    // Standard output is a file under the same limit, so only the short cause is sure to be there.
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.err.find(c.failing), std::string::npos) << c.what << "\n" << run.err;

    for (const std::string& name : NamesIn(c.base, after)) {
      const Files& expected = c.written.count(name) ? reference : c.base;
      EXPECT_EQ(Content(after, name), Content(expected, name)) << c.what << ": " << name;
    }
  }
}

}  // namespace
}  // namespace zelka
