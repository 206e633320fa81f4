/*
 * Splits CR LF file text into lines and text into words, joins words, strips control bytes and
 * edge blanks, quotes paths for a POSIX shell, parses numbers strictly, and formats counts and
 * durations. The functions share no state.
 */
#include "outside/runzelka/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace runzelka {

std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty input gives no lines. Bytes after the last CR LF form one more line. A lone CR or LF
  // stays inside its line.
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Runs up to text.size() inclusive so the piece after the last separator is taken. Empty pieces
  // are skipped, so "a  b " gives a and b.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string Join(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

std::string Printable(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\0') continue;
    auto code = static_cast<unsigned char>(c);
    // NUL bytes are dropped, other control bytes and DEL become ?, and bytes from 128 up pass
    // unchanged.
    shown += code < 32 || code == 127 ? '?' : c;
  }
  return shown;
}

std::string Trimmed(const std::string& text) {
  auto kept = [](char c) { return c != ' ' && c != '\0'; };
  std::size_t first = 0, last = text.size();
  while (first < last && !kept(text[first])) ++first;
  while (last > first && !kept(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::string ForShell(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._-+,:@").find(c) ==
                                                             std::string_view::npos)
      plain = false;
  if (plain) return path;
  std::string quoted = "'";
  // An empty path counts as not plain, so it comes out as ''. Each single quote closes the
  // quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Count(int number, std::string_view singular, std::string_view plural) {
  return std::to_string(number) + " " + std::string(number == 1 ? singular : plural);
}

double NumberOnLine(const std::optional<std::string>& bytes, std::size_t index) {
  if (!bytes) return 0;
  auto lines = CrLfLines(*bytes);
  if (index >= lines.size()) return 0;
  const char* text = lines[index].c_str();
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // strtod skips leading blanks and stops at the first byte it cannot use, so " 3 " gives 3. No
  // number, infinity or NaN give 0.
  return end == text || !std::isfinite(value) ? 0 : value;
}

std::optional<double> ParseSeconds(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Unlike NumberOnLine, trailing bytes are refused, and so are 0, negatives and NaN, which all
  // fail value > 0.
  if (text.empty() || *end != '\0' || !(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int> WholeNumber(const std::string& text) {
  int value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a leading plus or blank, trailing bytes, values beyond int and negatives.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

std::string SecondsText(double seconds) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr);
}

std::string Duration(double seconds) {
  // Rounds to whole seconds first, so 59.5 shows 1:00 and 3599.6 shows 1:00:00.
  long whole = std::lround(seconds);
  char buffer[32];
  if (whole >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
  return buffer;
}

}  // namespace runzelka
