#include "outside/runzelka/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "outside/runzelka/bracket_page.h"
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
// Each slot starts with this, its sequence number, the record's length and its checksum.
constexpr char kSlotMark[] = "runzelka record ";
// The second slot's place in the file. A record is a few hundred bytes; the program paths and
// launcher words would have to be very long to fill a slot.
constexpr std::size_t kSlotBytes = 16384;

// Where the saves stand in this process: the slot holding the record relied on, and whether
// that one is known to be on the disk.
struct Slots {
  bool laidOut = false;  // false: the file is missing or of an older form, and written whole
  int relied = 1;
  bool reliedOnDisk = true;
  unsigned long long sequence = 0;
};

Slots& SlotState() {
  static Slots slots;
  return slots;
}

std::uint64_t Checksum(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string Hex(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return text;
}

std::optional<unsigned long long> Digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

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
  // The driver's own, from a replace cut off by a power cut or a kill.
  if (IsReplacementOf(entry, kRecordFile) || IsReplacementOf(entry, kPageFile)) return true;
  for (const auto& name : kTournamentFiles)
    if (IsReplacementOf(entry, name)) return true;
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
  line("backup", tournament.backupDir);
  line("flush", tournament.flush ? "full" : "off");
  line("files", tournament.files);
  line("retries", std::to_string(tournament.retries));
  line("guesses", tournament.guesses ? "1" : "0");
  // The record is written over the old one, which may have been longer.
  text.append(kRecordEnd).append("\r\n");
  return text;
}

namespace {

std::optional<Tournament> ParseRecordText(const std::string& bytes) {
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
  // A record from before retries had none.
  auto retries = values.contains("retries") ? WholeNumber(values["retries"])
                                            : std::optional<int>(kDefaultRetries);
  if (!retries || *retries < 0) return std::nullopt;
  tournament.retries = *retries;
  tournament.backedUp = SplitOn(values["saved"], ' ');
  // The record names the files a rollback writes: only tournament files may be among them.
  for (const auto& name : tournament.backedUp)
    if (std::find(kTournamentFiles.begin(), kTournamentFiles.end(), name) ==
        kTournamentFiles.end())
      return std::nullopt;
  tournament.zelka = values["zelka"];
  tournament.battle = values["battle"];
  tournament.fast = values["fast"] == "1";
  // Records from before the two backups and the flushes lack these three.
  if (values.contains("backup")) {
    tournament.backupDir = values["backup"];
    if (tournament.backupDir != kBackupDir && tournament.backupDir != kBackupDir + "/odd" &&
        tournament.backupDir != kBackupDir + "/even")
      return std::nullopt;
  }
  if (values.contains("flush") && values["flush"] != "full" && values["flush"] != "off")
    return std::nullopt;
  tournament.flush = values["flush"] != "off";
  tournament.files = values["files"];
  // A record from before guesses had them on.
  tournament.guesses = values["guesses"] != "0";
  return tournament;
}

std::optional<SavedRecord> ParseSlot(const std::string& bytes, int slot) {
  std::size_t start = static_cast<std::size_t>(slot) * kSlotBytes;
  if (bytes.size() <= start || bytes.compare(start, sizeof kSlotMark - 1, kSlotMark) != 0)
    return std::nullopt;
  std::size_t lineEnd = bytes.find("\r\n", start);
  if (lineEnd == std::string::npos || lineEnd - start > 80) return std::nullopt;
  auto words = SplitOn(bytes.substr(start + sizeof kSlotMark - 1, lineEnd - start - sizeof kSlotMark + 1), ' ');
  if (words.size() != 3) return std::nullopt;
  auto sequence = Digits(words[0]);
  auto length = Digits(words[1]);
  std::size_t body = lineEnd + 2;
  if (!sequence || !length || *length > kSlotBytes || bytes.size() - body < *length)
    return std::nullopt;
  std::string text = bytes.substr(body, *length);
  if (Hex(Checksum(text)) != words[2]) return std::nullopt;
  auto tournament = ParseRecordText(text);
  if (!tournament) return std::nullopt;
  return SavedRecord{*tournament, *sequence, slot};
}

// A record saved after a zelka run or a battle holds only when the files are as it says; one
// saved before a zelka run needs its backup, flushed before the record was saved.
bool BorneOut(const Tournament& tournament) {
  if (tournament.phase == Phase::kStart) return true;
  if (tournament.phase == Phase::kZelka) {
    return std::all_of(tournament.backedUp.begin(), tournament.backedUp.end(),
                       [&tournament](const std::string& name) {
                         return HeldInBackup(tournament.backupDir, name);
                       });
  }
  return tournament.files == FilesDigest(tournament.phase);
}

}  // namespace

std::vector<SavedRecord> ParseRecords(const std::string& bytes) {
  std::vector<SavedRecord> records;
  for (int slot : {0, 1})
    if (auto record = ParseSlot(bytes, slot)) records.push_back(std::move(*record));
  std::sort(records.begin(), records.end(),
            [](const SavedRecord& a, const SavedRecord& b) { return a.sequence > b.sequence; });
  return records;
}

std::optional<Tournament> ParseRecord(const std::string& bytes) {
  if (!bytes.starts_with(kSlotMark)) return ParseRecordText(bytes);
  auto records = ParseRecords(bytes);
  if (records.empty()) return std::nullopt;
  return records.front().tournament;
}

std::optional<Tournament> TrustedRecord(const std::string& bytes) {
  Slots& slots = SlotState();
  if (!bytes.starts_with(kSlotMark)) {
    // Saved by an earlier runzelka, which flushed nothing: trusted as it was then.
    auto tournament = ParseRecordText(bytes);
    if (tournament) slots = Slots{};
    return tournament;
  }
  auto records = ParseRecords(bytes);
  for (const SavedRecord& record : records) {
    if (!BorneOut(record.tournament)) continue;
    slots.laidOut = true;
    slots.relied = record.slot;
    slots.reliedOnDisk = false;
    slots.sequence = records.front().sequence;
    return record.tournament;
  }
  return std::nullopt;
}

std::string FilesDigest(Phase phase) {
  std::string all;
  for (const auto& name : kTournamentFiles) {
    // The battle still to be fought replaces results.dat.
    if (phase == Phase::kBattle && name == "results.dat") continue;
    auto bytes = ReadWholeFile(name);
    all += name + (bytes ? " " + std::to_string(bytes->size()) + "\n" + *bytes : " none\n");
  }
  return Hex(Checksum(all));
}

void Save(Tournament& tournament, bool durable) {
  bool after = tournament.phase == Phase::kBattle || tournament.phase == Phase::kFought ||
               tournament.phase == Phase::kEnded;
  tournament.files = after ? FilesDigest(tournament.phase) : "";
  std::string text = RecordText(tournament);
  Slots& slots = SlotState();
  std::string slot = kSlotMark + std::to_string(slots.sequence + 1) + " " +
                     std::to_string(text.size()) + " " + Hex(Checksum(text)) + "\r\n" + text;
  if (slot.size() > kSlotBytes)
    throw FileError("cannot save " + kRecordFile + ": the program paths and launcher words "
                    "make it longer than " + std::to_string(kSlotBytes) + " bytes");
  if (!slots.laidOut) {
    // No slot holds a record to keep: the file is written whole, as the first slot.
    // Nobody else may write it: a record names the programs the driver runs.
    if (tournament.flush) ReplaceFileDurably(kRecordFile, slot, 0644);
    else ReplaceFile(kRecordFile, slot, 0644);
    slots = Slots{true, 0, true, slots.sequence + 1};
    return;
  }
  // The slot relied on must be on the disk before the other one is written.
  if (tournament.flush && !slots.reliedOnDisk) FlushToDisk({kRecordFile});
  int target = 1 - slots.relied;
  int fd = open(kRecordFile.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP)
    throw FileError("cannot write " + kRecordFile + ": " + std::strerror(errno));
  // Swapped for a link or another's file since: written anew, never into that.
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      !Distrust(info, true).empty()) {
    if (fd >= 0) close(fd);
    slots.laidOut = false;
    Save(tournament, durable);
    return;
  }
  off_t at = static_cast<off_t>(target) * static_cast<off_t>(kSlotBytes);
  ssize_t written;
  do written = pwrite(fd, slot.data(), slot.size(), at);
  while (written < 0 && errno == EINTR);
  int error = written < 0 ? errno : written != static_cast<ssize_t>(slot.size()) ? ENOSPC : 0;
  if (error == 0 && durable && tournament.flush && fdatasync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw FileError("cannot write " + kRecordFile + ": " + std::strerror(error));
  slots.relied = target;
  slots.reliedOnDisk = durable || !tournament.flush;
  ++slots.sequence;
}

void NoteRecordFlushed() { SlotState().reliedOnDisk = true; }

void StartRecordAfresh() { SlotState().laidOut = false; }

std::vector<std::string> FilesToFlush(const std::string& backupDir) {
  std::vector<std::string> paths = kTournamentFiles;
  paths.push_back(kRecordFile);
  for (const auto& name : kAppendedFiles) paths.push_back(backupDir + "/" + name);
  paths.insert(paths.end(), {backupDir, kBackupDir, "."});
  return paths;
}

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
