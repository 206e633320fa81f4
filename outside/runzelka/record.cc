#include "outside/runzelka/record.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <string_view>

#include "outside/runzelka/files.h"
#include "outside/runzelka/text.h"

namespace runzelka {

namespace fs = std::filesystem;

const std::string kRecordFile = "runzelka.dat";
const std::string kBackupDir = "runzelka.bak";
const std::vector<std::string> kTournamentFiles = {
    "tconf.dat", "batstat.dat", "tround.dat", "warlist.dat",
    "tstats.dat", "trun.bat", "final.dat", "results.dat"};
const std::vector<std::string> kAppendedFiles = {"tstats.dat"};

namespace {

// The record's last line; whatever follows it is what is left of a longer record before.
constexpr char kRecordEnd[] = "end";

constexpr std::array<std::pair<Phase, std::string_view>, 5> kPhaseNames = {{
    {Phase::kStart, "start"},
    {Phase::kZelka, "zelka"},
    {Phase::kBattle, "battle"},
    {Phase::kFought, "fought"},
    {Phase::kEnded, "ended"},
}};

std::string_view PhaseName(Phase phase) {
  for (const auto& [value, name] : kPhaseNames)
    if (value == phase) return name;
  return "start";
}

// A program killed while it replaced a file leaves the new copy beside the old one, and nothing
// else would ever remove it: zelka's is the file's name, ".new-" and 8 letters or digits, the
// battle program's "results.dat." and 6.
bool IsLeftover(const std::string& entry) {
  auto named = [&entry](const std::string& prefix, std::size_t letters) {
    return entry.size() == prefix.size() + letters && entry.starts_with(prefix) &&
           std::all_of(entry.begin() + prefix.size(), entry.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  if (named("results.dat.", 6)) return true;
  return std::any_of(kTournamentFiles.begin(), kTournamentFiles.end(),
                     [&named](const std::string& name) { return named(name + ".new-", 8); });
}

}  // namespace

std::string RecordText(const Tournament& tournament) {
  std::string text;
  auto line = [&text](std::string_view key, const std::string& value) {
    text.append(key).append(" ").append(value).append("\r\n");
  };
  line("phase", std::string(PhaseName(tournament.phase)));
  line("step", std::to_string(tournament.step));
  line("total", std::to_string(tournament.total));
  line("armies", std::to_string(tournament.armies));
  line("battles", std::to_string(tournament.battlesPerRound));
  line("saved", Join(tournament.backedUp, " "));
  line("zelka", tournament.zelka);
  line("battle", tournament.battle);
  line("battle-timeout", SecondsText(tournament.battleTimeout));
  line("fast", tournament.fast ? "1" : "0");
  line("jobs", std::to_string(tournament.jobs));
  line("launcher", Join(tournament.launcher, "\t"));
  line("guesses", tournament.guesses ? "1" : "0");
  // The record is written over the old one, which may have been longer.
  text.append(kRecordEnd).append("\r\n");
  return text;
}

std::optional<Tournament> ParseRecord(const std::string& bytes) {
  std::map<std::string, std::string> values;
  for (const auto& line : CrLfLines(bytes)) {
    if (line == kRecordEnd) break;
    auto blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  for (const char* key : {"phase", "step", "total", "armies", "battles", "saved", "zelka",
                          "battle", "battle-timeout", "fast"})
    if (!values.contains(key)) return std::nullopt;

  Tournament tournament;
  bool known = false;
  for (const auto& [value, name] : kPhaseNames)
    if (values["phase"] == name) {
      tournament.phase = value;
      known = true;
    }
  auto step = WholeNumber(values["step"]);
  auto total = WholeNumber(values["total"]);
  auto armies = WholeNumber(values["armies"]);
  auto battles = WholeNumber(values["battles"]);
  auto timeout = ParseSeconds(values["battle-timeout"]);
  // A record from before battles at once had no jobs and no launcher.
  auto jobs = values.contains("jobs") ? WholeNumber(values["jobs"]) : std::optional<int>(1);
  if (!known || !step || !total || !armies || !battles || !timeout || !jobs || *jobs < 1)
    return std::nullopt;
  tournament.step = *step;
  tournament.total = *total;
  tournament.armies = *armies;
  tournament.battlesPerRound = *battles;
  tournament.battleTimeout = *timeout;
  tournament.jobs = *jobs;
  tournament.launcher = SplitOn(values["launcher"], '\t');
  tournament.backedUp = SplitOn(values["saved"], ' ');
  // The record names the files a rollback writes: only tournament files may be among them.
  for (const auto& name : tournament.backedUp)
    if (std::find(kTournamentFiles.begin(), kTournamentFiles.end(), name) ==
        kTournamentFiles.end())
      return std::nullopt;
  tournament.zelka = values["zelka"];
  tournament.battle = values["battle"];
  tournament.fast = values["fast"] == "1";
  // A record from before guesses had them on.
  tournament.guesses = values["guesses"] != "0";
  return tournament;
}

void Save(const Tournament& tournament) { OverwriteFile(kRecordFile, RecordText(tournament)); }

int RunsOfZelka(int armies, int battlesPerRound) {
  return armies < 2 ? 1 : std::max(1, 1 + battlesPerRound + (armies - 2) * (battlesPerRound + 1));
}

void RemoveLeftovers() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(".", error)) {
    std::string name = entry.path().filename().string();
    if (IsLeftover(name) && entry.is_regular_file(error)) RemoveFile(name);
  }
}

}  // namespace runzelka
