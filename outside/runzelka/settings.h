#pragma once
// The driver's settings. Each is declared once, as a row of kSettings: its options, how the
// record stores it and whether a resume may change it; its default is its value in Settings.
// The command line, the record and the resume all go by that table.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runzelka {

struct Settings {
  std::string zelka;                  // set by the driver to the one beside it unless named
  std::string battle;                 // likewise, vantrel
  std::vector<std::string> launcher;  // words put before the battle program
  double battleTimeout = 600;
  bool fast = false;
  int jobs = 1;  // from the command line, 0 stands for one per core until resolved
  // With jobs to spare, battles are also fought on the tallies a round may still come to.
  bool guesses = true;
  // Off: nothing is flushed, and only a killed program is survived, not a power cut.
  bool flush = true;
  // A checkpoint (the backup, the files and the record flushed) at most this often, in
  // seconds; 0 ("off"): at every run of zelka. A power cut costs at most the battles fought
  // since the last one. Five seconds is ext4's and XFS's own journal commit interval: the
  // kernel leaves that much unwritten anyway, so most of a checkpoint is already on the disk.
  double flushDelay = 5;
  // A battle lost to a node or a cancelled job step is fought again twice, as the same battle;
  // a battle program that always fails costs only two more of its quick failures.
  int retries = 2;
};

struct Setting {
  std::string_view key;  // its line in the record
  // Its spellings on the command line; a flag takes no value.
  std::vector<std::string_view> options;
  bool flag = false;
  // Whether the record must have the line: the earliest records had these, later ones added
  // the others, whose default stands where the line is missing.
  bool inEveryRecord = false;
  bool resumeMayChange = true;
  // The option's value into `settings`; an error message for a wrong one.
  std::optional<std::string> (*fromOption)(std::string_view option, const std::string& value,
                                           Settings& settings);
  std::string (*toRecord)(const Settings& settings);
  // False for a value no driver writes.
  bool (*fromRecord)(const std::string& text, Settings& settings);
  void (*copy)(const Settings& from, Settings& to);
};

std::span<const Setting> AllSettings();
// The row with that spelling among its options, or null.
const Setting* SettingOfOption(std::string_view option);

// The settings a command line named, by key, with their values.
struct GivenSettings {
  Settings values;
  std::set<std::string_view> keys;
};

// Puts the settings given into `settings`. On a resume, one that may not change is refused
// with a Stop.
void ApplyGiven(const GivenSettings& given, Settings& settings, bool resume);

}  // namespace runzelka
