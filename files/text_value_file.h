#pragma once
// Text value files: one item per line, CR LF line ends, Ctrl-Z ends the data; and the text
// rules for numbers and fixed-width fields that the tournament files are made of.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "files/disk.h"

namespace zelka {

constexpr char kCtrlZ = 26;

class TextValueFile {
 public:
  explicit TextValueFile(Disk& disk) : disk_(disk) {}

  void OpenForReading(const std::string& name);
  void OpenForWriting(const std::string& name);
  void OpenForAppending(const std::string& name);
  // Everything written is in the file afterwards. Closing a closed file does nothing.
  void Close();

  bool AtEnd() const;
  float ReadNumber();
  Bytes ReadText();
  void WriteNumberLine(float value);
  void WriteTextLine(const Bytes& text);

  bool IsOpen() const { return mode_ != Mode::kClosed; }

 private:
  enum class Mode { kClosed, kReading, kWriting, kAppending };
  struct RawItem {
    Bytes chars;
    bool quoted = false;
  };
  RawItem CollectItem(bool isNumber);
  void RequireReading() const;
  void RequireWriting() const;

  Disk& disk_;
  Mode mode_ = Mode::kClosed;
  std::string name_;
  Bytes data_;             // reading: the data up to its end; writing: what is held back
  std::size_t position_ = 0;
  std::optional<std::uint64_t> appendKeep_;
};

// Sign character (blank or minus) and the digits form: 7 significant digits, rounded on the
// 8th digit only; plain digits up to 7 places, exponent form beyond.
Bytes NumberText(float value);
// NumberText and one blank: the form of numbers in files and on the screen.
Bytes PrintedNumber(float value);
Bytes ToFixedWidth(const Bytes& text, std::size_t width);
Bytes TrimRight(const Bytes& text);
// A pattern occurs in the text as consecutive bytes; the empty pattern is in every non-empty text.
bool Contains(const Bytes& text, const Bytes& pattern);

// The longest leading decimal number of `text`: sign, digits with at most one period, and an
// exponent of E or D (either case), sign and digits.
struct DecimalPrefix {
  std::size_t length = 0;   // bytes taken; 0 when the text starts with no number
  double value = 0;         // exact to double precision; infinite beyond its range
  float single = 0;         // rounded to single precision straight from the text, once
  bool overflow = false;    // beyond the single-precision range
};
DecimalPrefix ParseDecimalPrefix(std::string_view text);

}  // namespace zelka
