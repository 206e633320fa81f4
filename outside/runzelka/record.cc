/*
 * Writes and reads the driver's record of a tournament. RecordText renders a Tournament as
 * CRLF-ended "key value" lines closed by "end", and SlotText puts a header before it with a
 * sequence number, the text's length and its digest. ParseRecords checks the two slots of
 * kSlotBytes each and returns the valid ones newest first, while ParseRecord also accepts bare,
 * unslotted text. RemoveLeftovers deletes replacement files that an interrupted replace left in
 * the current directory.
 */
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

#include "outside/runzelka/bracket/page.h"
#include "outside/runzelka/files.h"
#include "outside/runzelka/text.h"

namespace runzelka {

namespace fs = std::filesystem;

const std::string kRecordFile = "runzelka.dat";
const std::string kBackupDir = "runzelka.bak";
const std::string kOddBackupDir = kBackupDir + "/odd";
const std::string kEvenBackupDir = kBackupDir + "/even";
const std::vector<std::string> kTournamentFiles = {
    "tconf.dat", "batstat.dat", "tround.dat", "warlist.dat",
    "tstats.dat", "trun.bat", "final.dat", "results.dat"};
const std::vector<std::string> kAppendedFiles = {"tstats.dat"};

namespace {

// The record's last line; whatever follows it is what is left of a longer record before.
constexpr char kRecordEnd[] = "end";
// Each slot starts with this, its sequence number, the record's length and its checksum.
constexpr char kSlotMark[] = "runzelka record ";

// Always 16 lowercase hex digits, zero padded, most significant first; for example 255 gives
// "00000000000000ff".
std::string Hex(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return text;
}

// Accepts plain decimal digits only, with no sign or blanks. The 18-digit cap keeps the value
// below 10^18, well inside unsigned long long.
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
  // A phase missing from the table is written as "start".
  return "start";
}

// A program killed while it replaced a file leaves the new copy beside the old one, and nothing
// else would ever remove it: zelka's is the file's name, ".new-" and 8 letters or digits, the
// battle program's "results.dat." and 6.
bool IsLeftover(const std::string& entry) {
  // Matches the exact length and requires every character after the prefix to be a letter or
  // digit. For example, "results.dat.a1B2c3" is 12 + 6 characters.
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
  // Matches zelka's temporary names, such as "tconf.dat.new-" followed by 8 letters or digits.
  return std::any_of(kTournamentFiles.begin(), kTournamentFiles.end(),
                     [&named](const std::string& name) { return named(name + ".new-", 8); });
}

}  // namespace

std::string RecordText(const Tournament& tournament) {
  std::string text;
  auto line = [&text](std::string_view key, const std::string& value) {
    text.append(key).append(" ").append(value).append("\r\n");
  };
  // The order here is the order in the file, and settings follow in AllSettings order. A line
  // reads, for example, "step 7\r\n".
  line("phase", std::string(PhaseName(tournament.phase)));
  line("step", std::to_string(tournament.step));
  line("total", std::to_string(tournament.total));
  line("armies", std::to_string(tournament.armies));
  line("battles", std::to_string(tournament.battlesPerRound));
  line("saved", Join(tournament.backedUp, " "));
  line("backup", tournament.backupDir);
  line("files", tournament.files);
  for (const Setting& setting : AllSettings())
    line(setting.key, setting.toRecord(tournament.settings));
  // The record is written over the old one, which may have been longer.
  text.append(kRecordEnd).append("\r\n");
  return text;
}

namespace {

// Reads lines up to "end", ignoring the remains of a longer older record after it. A line without
// a blank rejects the whole record, and a repeated key keeps its last value.
std::optional<Tournament> ParseRecordText(const std::string& bytes) {
  std::map<std::string, std::string> values;
  for (const auto& line : CrLfLines(bytes)) {
    if (line == kRecordEnd) break;
    auto blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  for (const char* key : {"phase", "step", "total", "armies", "battles", "saved"})
    if (!values.contains(key)) return std::nullopt;

  Tournament tournament;
  bool known = false;
  // The phase must spell one of the table's names exactly, or the record is rejected.
  for (const auto& [value, name] : kPhaseNames)
    if (values["phase"] == name) {
      tournament.phase = value;
      known = true;
    }
  auto step = WholeNumber(values["step"]);
  auto total = WholeNumber(values["total"]);
  auto armies = WholeNumber(values["armies"]);
  auto battles = WholeNumber(values["battles"]);
  if (!known || !step || !total || !armies || !battles) return std::nullopt;
  tournament.step = *step;
  tournament.total = *total;
  tournament.armies = *armies;
  tournament.battlesPerRound = *battles;
  tournament.backedUp = SplitOn(values["saved"], ' ');
  // The record names the files a rollback writes: only tournament files may be among them.
  for (const auto& name : tournament.backedUp)
    if (std::find(kTournamentFiles.begin(), kTournamentFiles.end(), name) ==
        kTournamentFiles.end())
      return std::nullopt;
  // Records from before the two backups and the flushes lack these.
  if (values.contains("backup")) {
    tournament.backupDir = values["backup"];
    if (tournament.backupDir != kBackupDir && tournament.backupDir != kOddBackupDir &&
        tournament.backupDir != kEvenBackupDir)
      return std::nullopt;
  }
  // A missing "files" key yields an empty string, because operator[] inserts one.
  tournament.files = values["files"];
  for (const Setting& setting : AllSettings()) {
    auto value = values.find(std::string(setting.key));
    // A missing setting rejects the record only if it belongs in every record; a present one
    // rejects it when fromRecord refuses its value.
    if (value == values.end() ? setting.inEveryRecord
                              : !setting.fromRecord(value->second, tournament.settings))
      return std::nullopt;
  }
  return tournament;
}

std::optional<SavedRecord> ParseSlot(const std::string& bytes, int slot) {
  // Slot 0 starts at byte 0 and slot 1 at kSlotBytes. The header must start there and end with
  // CRLF within 80 bytes.
  std::size_t start = static_cast<std::size_t>(slot) * kSlotBytes;
  if (bytes.size() <= start || bytes.compare(start, sizeof kSlotMark - 1, kSlotMark) != 0)
    return std::nullopt;
  std::size_t lineEnd = bytes.find("\r\n", start);
  if (lineEnd == std::string::npos || lineEnd - start > 80) return std::nullopt;
  // The words after the mark must be exactly three: the sequence, the body's length and its
  // digest.
  auto words = SplitOn(bytes.substr(start + sizeof kSlotMark - 1, lineEnd - start - sizeof kSlotMark + 1), ' ');
  if (words.size() != 3) return std::nullopt;
  auto sequence = Digits(words[0]);
  auto length = Digits(words[1]);
  std::size_t body = lineEnd + 2;
  // The body must be present in full and no longer than a slot, or the slot is treated as
  // unwritten.
  if (!sequence || !length || *length > kSlotBytes || bytes.size() - body < *length)
    return std::nullopt;
  std::string text = bytes.substr(body, *length);
  // A body whose digest differs, for example one half rewritten, invalidates only this slot.
  if (RecordDigest(text) != words[2]) return std::nullopt;
  auto tournament = ParseRecordText(text);
  if (!tournament) return std::nullopt;
  return SavedRecord{*tournament, *sequence, slot};
}

}  // namespace

std::vector<SavedRecord> ParseRecords(const std::string& bytes) {
  std::vector<SavedRecord> records;
  // A bad slot is skipped, so the other slot's record can still be used. Sorting by sequence puts
  // the newest first.
  for (int slot : {0, 1})
    if (auto record = ParseSlot(bytes, slot)) records.push_back(std::move(*record));
  std::sort(records.begin(), records.end(),
            [](const SavedRecord& a, const SavedRecord& b) { return a.sequence > b.sequence; });
  return records;
}

std::optional<Tournament> ParseRecord(const std::string& bytes) {
  // Text without the slot mark is parsed as a bare record.
  if (!bytes.starts_with(kSlotMark)) return ParseRecordText(bytes);
  auto records = ParseRecords(bytes);
  if (records.empty()) return std::nullopt;
  return records.front().tournament;
}

std::string SlotText(unsigned long long sequence, const std::string& text) {
  return kSlotMark + std::to_string(sequence) + " " + std::to_string(text.size()) + " " +
         RecordDigest(text) + "\r\n" + text;
}

bool IsSlotted(const std::string& bytes) { return bytes.starts_with(kSlotMark); }

std::string RecordDigest(const std::string& bytes) {
  RunningDigest digest;
  digest.Add(bytes);
  return digest.Text();
}

void RunningDigest::Add(std::string_view bytes) {
  // Each byte is XORed into the hash, which is then multiplied by a fixed constant, so a change to
  // any byte or to the byte order changes the result.
  for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 1099511628211ull;
}

std::string RunningDigest::Text() const { return Hex(hash_); }

void RemoveLeftovers() {
  std::error_code error;
  // A failing directory read ends the loop silently through the error code. Only regular files are
  // removed, so a directory with a leftover's name stays.
  for (const auto& entry : fs::directory_iterator(".", error)) {
    std::string name = entry.path().filename().string();
    if (IsLeftover(name) && entry.is_regular_file(error)) RemoveFile(name);
  }
}

}  // namespace runzelka
