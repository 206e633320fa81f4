#pragma once
// Army files: a display name and a few unit lines, read once per battle.

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

constexpr int kMaxUnits = 12;
constexpr std::size_t kMaxKindLength = 12;
constexpr std::size_t kMaxDisplayNameLength = 32;
constexpr std::size_t kMaxArmyFileBytes = 65536;

struct Unit {
  std::string kind;
  int count = 0;
  int attack = 0;
  int defence = 0;
  int speed = 0;
};

struct Army {
  std::string fileName;  // exactly as given on the command line
  std::string bytes;     // the file's content, part of the battle's seed
  std::string displayName;
  std::vector<Unit> units;
};

// Parses an army file's bytes. On a fault gives nothing and sets `fault` to a message that
// names the file and, where there is one, the line.
std::optional<Army> ParseArmy(const std::string& fileName, const std::string& bytes,
                              std::string& fault);

// Reads the regular file at `fileName` and parses it.
std::optional<Army> LoadArmy(const std::string& fileName, std::string& fault);

// The text with every byte outside printable ASCII shown as "?", so that a name from outside
// can never steer the terminal.
std::string Printable(const std::string& text);

}  // namespace vantrel
