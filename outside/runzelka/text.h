#pragma once
// Small text helpers for the driver's messages and for reading the tournament's files.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runzelka {

// The lines of a file written with CR LF line ends; a last line without one counts too.
std::vector<std::string> CrLfLines(const std::string& bytes);
// The non-empty pieces of `text` between separators.
std::vector<std::string> SplitOn(const std::string& text, char separator);
std::string Join(const std::vector<std::string>& words, std::string_view separator);
// Text from the army directory may hold control bytes; they must not steer the terminal.
std::string Printable(const std::string& text);
// Without blanks and NUL bytes at either end.
std::string Trimmed(const std::string& text);
// A path as the user can type it back into a shell.
std::string ForShell(const std::string& path);
std::string Count(int number, std::string_view singular, std::string_view plural);
// The number a line of a tournament file holds, written as zelka writes it (" 3 "); 0 when the
// line holds none.
double NumberOnLine(const std::optional<std::string>& bytes, std::size_t index);
// A number of seconds above 0, or nothing.
std::optional<double> ParseSeconds(const std::string& text);
std::optional<int> WholeNumber(const std::string& text);
std::string SecondsText(double seconds);
// m:ss, or h:mm:ss from an hour on.
std::string Duration(double seconds);

}  // namespace runzelka
