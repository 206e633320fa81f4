/*
 * Reads army files and turns their bytes into an Army. LoadArmy opens the path, refuses anything
 * that is not a regular file or is larger than kMaxArmyFileBytes, reads it whole and passes the
 * bytes to ParseArmy. ParseArmy walks the text line by line, skips blank and "#" lines, and takes
 * exactly one "name:" line and one to kMaxUnits "unit:" lines. It stops at the first fault,
 * writing into the caller's `fault` a message that starts with the file name passed through
 * Printable.
 */
#include "outside/vantrel/army.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vantrel {
namespace {

// The name used in fault messages and the inclusive bounds of one numeric unit field.
struct NumberField {
  const char* what;
  int lowest;
  int highest;
};

// ParseNumber's four-digit cap still admits leading zeros: "0012" gives a count of 12, while
// "00012" is refused on length alone.
constexpr NumberField kCountField{"count", 1, 999};
constexpr NumberField kAttackField{"attack", 1, 20};
constexpr NumberField kDefenceField{"defence", 1, 20};
constexpr NumberField kSpeedField{"speed", 1, 10};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrintable(char c) { return c >= 32 && c <= 126; }

// Strips only spaces and tabs; ParseArmy removes a trailing CR itself before calling this.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits on runs of blanks, so "a  b\t c" gives three fields, and leading or trailing blanks never
// add an empty field.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at])) ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

// Accepts plain decimal digits only, with no sign or inner space. Every field's lowest is 1, so
// "0" is always refused.
std::optional<int> ParseNumber(std::string_view text, const NumberField& field) {
  // Four digits at most, so the value cannot overflow before the range check.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < field.lowest || value > field.highest) return std::nullopt;
  return value;
}

// A kind is 1 to kMaxKindLength ASCII letters, digits, "-" or "_".
bool IsKind(std::string_view text) {
  if (text.empty() || text.size() > kMaxKindLength) return false;
  for (char c : text)
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

// A display name may hold spaces and any other byte from 32 to 126.
bool IsDisplayName(std::string_view text) {
  if (text.empty() || text.size() > kMaxDisplayNameLength) return false;
  for (char c : text)
    if (!IsPrintable(c)) return false;
  return true;
}

std::string RangeFault(const NumberField& field) {
  return std::string(field.what) + " must be a whole number from " + std::to_string(field.lowest) +
         " to " + std::to_string(field.highest);
}

// The fault of one unit line's fields, or the empty text when they are sound.
std::string ParseUnit(std::string_view rest, Unit& unit) {
  // The kind comes first, then four numbers in a fixed order. `unit` may be partly filled when a
  // later field fails; ParseArmy drops it on any fault.
  std::vector<std::string_view> fields = Fields(rest);
  if (fields.size() != 5)
    return "a unit needs five fields: kind count attack defence speed (found " +
           std::to_string(fields.size()) + ")";
  if (!IsKind(fields[0]))
    return "the kind must be 1 to " + std::to_string(kMaxKindLength) +
           " letters, digits, \"-\" or \"_\"";
  unit.kind = std::string(fields[0]);
  // Parallel arrays: entry i bounds field i + 1 and names the Unit member it fills.
  const NumberField* numberFields[] = {&kCountField, &kAttackField, &kDefenceField, &kSpeedField};
  int* targets[] = {&unit.count, &unit.attack, &unit.defence, &unit.speed};
  for (int i = 0; i < 4; ++i) {
    std::optional<int> value = ParseNumber(fields[i + 1], *numberFields[i]);
    if (!value) return RangeFault(*numberFields[i]);
    *targets[i] = *value;
  }
  return "";
}

}  // namespace

// Works byte by byte, so each byte of a multibyte character becomes its own "?".
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown)
    if (!IsPrintable(c)) c = '?';
  return shown;
}

std::optional<Army> ParseArmy(const std::string& fileName, const std::string& bytes,
                              std::string& fault) {
  Army army;
  army.fileName = fileName;
  army.bytes = bytes;
  // Computed once and reused for every message below.
  const std::string where = Printable(fileName);
  bool named = false;
  int lineNumber = 0;
  std::size_t lineStart = 0;
  // An empty file runs no lines and fails on the missing name. A final "\n" adds no empty line,
  // because lineStart then equals the size.
  while (lineStart < bytes.size()) {
    std::size_t lineEnd = bytes.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = bytes.size();
    std::string_view line(bytes.data() + lineStart, lineEnd - lineStart);
    // lineStart may pass the size by one when the last line has no newline; the loop test still
    // ends the walk.
    lineStart = lineEnd + 1;
    ++lineNumber;
    // Army files may come with CR LF line ends from DOS.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trimmed(line);
    if (line.empty() || line.front() == '#') continue;

    // The lambda yields std::nullopt, which becomes an empty optional<Army> when returned.
    auto lineFault = [&](const std::string& what) {
      fault = where + " line " + std::to_string(lineNumber) + ": " + what;
      return std::nullopt;
    };
    // The prefixes are matched after trimming and are case-sensitive, so "  name: X" is accepted
    // and "Name:" falls to the final else.
    if (line.starts_with("name:")) {
      if (named) return lineFault("a second \"name:\" line");
      std::string_view name = Trimmed(line.substr(5));
      if (!IsDisplayName(name))
        return lineFault("the name must be 1 to " + std::to_string(kMaxDisplayNameLength) +
                         " printable ASCII characters");
      army.displayName = std::string(name);
      named = true;
    } else if (line.starts_with("unit:")) {
      // The count is checked before the line is parsed, so a thirteenth unit line is refused
      // whatever it holds.
      if (static_cast<int>(army.units.size()) == kMaxUnits)
        return lineFault("more than " + std::to_string(kMaxUnits) + " units");
      Unit unit;
      std::string unitFault = ParseUnit(line.substr(5), unit);
      if (!unitFault.empty()) return lineFault(unitFault);
      army.units.push_back(unit);
    } else {
      return lineFault("expected \"name:\", \"unit:\", a comment or a blank line");
    }
  }
  // The "name:" line may come anywhere, even after the units; its absence is only known at the
  // end.
  if (!named) {
    fault = where + ": no \"name:\" line";
    return std::nullopt;
  }
  if (army.units.empty()) {
    fault = where + ": no \"unit:\" line";
    return std::nullopt;
  }
  return army;
}

std::optional<Army> LoadArmy(const std::string& fileName, std::string& fault) {
  // Cleared so that an empty `fault` means success at the end.
  fault.clear();
  const std::string where = Printable(fileName);
  // Non-blocking, so that a FIFO given as an army cannot hang the battle before it is refused.
  int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fault = where + ": cannot open: " + std::strerror(errno);
    return std::nullopt;
  }
  // fstat works on the open descriptor, so the checks apply to the same file that is then read.
  struct stat status {};
  std::string bytes;
  if (fstat(fd, &status) != 0) {
    fault = where + ": cannot read: " + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    fault = where + ": not a regular file";
  } else if (status.st_size > static_cast<off_t>(kMaxArmyFileBytes)) {
    fault = where + ": larger than " + std::to_string(kMaxArmyFileBytes) + " bytes";
  } else {
    char buffer[4096];
    while (true) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        fault = where + ": cannot read: " + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > kMaxArmyFileBytes) {
        fault = where + ": larger than " + std::to_string(kMaxArmyFileBytes) + " bytes";
        break;
      }
    }
  }
  // Reached from every path after a successful open, so the descriptor is always closed.
  close(fd);
  if (!fault.empty()) return std::nullopt;
  return ParseArmy(fileName, bytes, fault);
}

}  // namespace vantrel
