/*
 * Holds a whole text value file in memory and moves it to and from the Disk seam in one piece.
 * Opening for reading loads the data up to the first Ctrl-Z, and CollectItem walks it item by item
 * for ReadNumber and ReadText. Writing and appending gather lines in data_, which Close commits
 * with Replace or Append. Only one file is open at a time; any open fails while another is.
 * Numbers are written by NumberText and read through ParseDecimalPrefix.
 */
#include "files/text_value_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelka {

namespace {

constexpr char kNul = 0;
constexpr char kTab = 9;
constexpr char kLf = 10;
constexpr char kCr = 13;
constexpr char kBlank = 32;
constexpr char kQuote = 34;
constexpr char kComma = 44;
// Appending looks for Ctrl-Z in the last 128 bytes only; a marker earlier in the file stays where
// it is.
constexpr std::size_t kAppendSearch = 128;
// Seven digits are kept; the eighth only decides rounding.
constexpr std::size_t kKeptDigits = 7;
// Plain digits while the last kept digit's power of ten is within -7 to 7 and at most 7 places lie
// left of the point.
constexpr int kPlainLimit = 7;
const Bytes kLineEnd = "\r\n";

[[noreturn]] void Fail(const std::string& name, const std::string& reason) {
  throw Failure(name + ": " + reason);
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsExponentLetter(char ch) { return ch == 'E' || ch == 'e' || ch == 'D' || ch == 'd'; }

// The exact decimal expansion of a float cut to 8 significant digits, without rounding, and
// the power of ten of its first digit.
struct LeadingDigits {
  std::string digits;
  int exponent = 0;
};

// %.160e prints one digit, a period, the rest and an exponent; the loop takes the first eight
// digits, stepping over the period, and atoi reads what follows the 'e'. For 0.1f the expansion
// begins 1.0000000149, giving "10000000" and -1.
LeadingDigits ExactLeadingDigits(float magnitude) {
  // glibc prints every digit of a double exactly; 160 places hold a float's whole expansion.
  char text[200];
  std::snprintf(text, sizeof text, "%.160e", static_cast<double>(magnitude));
  LeadingDigits result;
  const char* ch = text;
  for (; result.digits.size() < kKeptDigits + 1; ++ch)
    if (IsDigit(*ch)) result.digits += *ch;
  result.exponent = std::atoi(std::strchr(text, 'e') + 1);
  return result;
}

}  // namespace

Bytes NumberText(float value) {
  if (std::isnan(value)) throw Failure(std::strerror(EDOM));
  if (std::isinf(value)) throw Failure(std::strerror(ERANGE));
  // The value != 0 test makes negative zero print as " 0", like positive zero.
  Bytes sign = std::signbit(value) && value != 0 ? "-" : " ";
  if (value == 0) return sign + "0";

  LeadingDigits leading = ExactLeadingDigits(std::fabs(value));
  std::string digits = leading.digits.substr(0, kKeptDigits);
  int firstPower = leading.exponent;
  // Carries through trailing 9s: leading digits 99999995 keep 9999999, every digit turns to 0, and
  // the carry out becomes 1000000 one power higher, trimmed below to "1".
  if (leading.digits[kKeptDigits] >= '5') {
    std::size_t i = kKeptDigits;
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits = "1" + digits.substr(1);
      ++firstPower;
    } else {
      ++digits[i - 1];
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  int n = static_cast<int>(digits.size());
  // Example: 12345678 keeps 1234567 and rounds on the 8 to 1234568 with firstPower 7, so n=7, e=1
  // and n+e=8 exceeds 7, giving " 1.234568E+07".
  int e = firstPower - (n - 1);  // power of ten of the last digit
  if (e < -kPlainLimit || e > kPlainLimit || n + e > kPlainLimit) {
    int power = n - 1 + e;
    Bytes powerDigits = std::to_string(std::abs(power));
    if (powerDigits.size() < 2) powerDigits = "0" + powerDigits;
    Bytes form = digits.substr(0, 1);
    if (n > 1) form += "." + digits.substr(1);
    return sign + form + "E" + (power < 0 ? "-" : "+") + powerDigits;
  }
  if (n + e > 0) {
    if (e >= 0) return sign + digits + Bytes(static_cast<std::size_t>(e), '0');
    // Period inside the digits: 1.5 has digits 15, e=-1, n+e=1, giving " 1.5".
    return sign + digits.substr(0, static_cast<std::size_t>(n + e)) + "." +
           digits.substr(static_cast<std::size_t>(n + e));
  }
  // All digits right of the period, with no leading 0: 0.001 has digits 1, e=-3, n+e=-2, giving "
  // .001".
  return sign + "." + Bytes(static_cast<std::size_t>(-(n + e)), '0') + digits;
}

Bytes PrintedNumber(float value) { return NumberText(value) + " "; }

Bytes ToFixedWidth(const Bytes& text, std::size_t width) {
  // Longer text is cut to the width, shorter text is padded with blanks.
  Bytes field = text.substr(0, width);
  field.resize(width, kBlank);
  return field;
}

Bytes TrimRight(const Bytes& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == kBlank) --end;
  return text.substr(0, end);
}

bool Contains(const Bytes& text, const Bytes& pattern) {
  // An empty pattern is found in any text but the empty one.
  if (pattern.empty()) return !text.empty();
  return text.find(pattern) != Bytes::npos;
}

DecimalPrefix ParseDecimalPrefix(std::string_view text) {
  std::size_t at = 0;
  // Only the taken bytes reach strtod, with D spelled E, so it never sees its own extensions
  // (hexadecimal, infinity names).
  std::string number;
  // One optional sign, then digits with at most one period; a second period ends the number, so
  // "1.2.3" takes "1.2".
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number += text[at++];
  bool sawDigit = false, sawPeriod = false;
  for (; at < text.size(); ++at) {
    if (IsDigit(text[at])) {
      sawDigit = true;
    } else if (text[at] == '.' && !sawPeriod) {
      sawPeriod = true;
    } else {
      break;
    }
    number += text[at];
  }
  DecimalPrefix result;
  // A sign or period without a digit counts as no number: length and both values stay 0.
  if (!sawDigit) return result;

  // The exponent is taken only when a digit follows the letter and its optional sign: "2D3" reads
  // as 2000, while "3E" stops after the 3.
  if (at < text.size() && IsExponentLetter(text[at])) {
    std::size_t exponentAt = at + 1;
    std::string exponent = "e";
    if (exponentAt < text.size() && (text[exponentAt] == '+' || text[exponentAt] == '-'))
      exponent += text[exponentAt++];
    std::size_t digitsAt = exponentAt;
    while (exponentAt < text.size() && IsDigit(text[exponentAt])) exponent += text[exponentAt++];
    if (exponentAt > digitsAt) {
      number += exponent;
      at = exponentAt;
    }
  }

  result.length = at;
  result.value = std::strtod(number.c_str(), nullptr);
  // Straight from the decimal text, so the single-precision value is rounded only once.
  result.single = std::strtof(number.c_str(), nullptr);
  // Overflow is judged by the float alone: "1E39" gives an infinite single while value holds 1e39.
  result.overflow = std::isinf(result.single);
  return result;
}

void TextValueFile::OpenForReading(const std::string& name) {
  if (IsOpen()) Fail(name, "another file is still open");
  Bytes content = disk_.Read(name);
  // Without a Ctrl-Z, find gives npos and the whole content is kept.
  data_ = content.substr(0, content.find(kCtrlZ));
  position_ = 0;
  name_ = name;
  mode_ = Mode::kReading;
}

void TextValueFile::OpenForWriting(const std::string& name) {
  if (IsOpen()) Fail(name, "another file is still open");
  // Touch makes a file that cannot be written fail here, at open, rather than at Close; a missing
  // file is not created until Close replaces it.
  disk_.Touch(name);
  data_.clear();
  name_ = name;
  mode_ = Mode::kWriting;
}

void TextValueFile::OpenForAppending(const std::string& name) {
  if (IsOpen()) Fail(name, "another file is still open");
  disk_.Touch(name);
  // Touch has passed, so a missing file is allowed and counts as empty.
  Bytes content = disk_.Exists(name) ? disk_.Read(name) : Bytes();
  std::size_t searchFrom = content.size() > kAppendSearch ? content.size() - kAppendSearch : 0;
  std::size_t marker = content.find(kCtrlZ, searchFrom);
  appendKeep_.reset();
  // Close cuts the file at the marker, so the marker and any bytes after it give way to the new
  // lines.
  if (marker != Bytes::npos) appendKeep_ = marker;
  data_.clear();
  name_ = name;
  mode_ = Mode::kAppending;
}

void TextValueFile::Close() {
  Mode mode = mode_;
  // Closed before committing: a failed commit must not be tried again by the error trap.
  mode_ = Mode::kClosed;
  // Moving data_ out empties the object first, so a throwing Replace or Append still leaves it
  // closed and empty. A file opened for writing is replaced even with no lines, which leaves it
  // empty.
  Bytes held = std::move(data_);
  data_.clear();
  if (mode == Mode::kWriting) disk_.Replace(name_, held);
  // Nothing written leaves the file as it was, an end marker included.
  if (mode == Mode::kAppending && !held.empty()) disk_.Append(name_, appendKeep_, held);
}

void TextValueFile::RequireReading() const {
  if (mode_ != Mode::kReading) Fail(name_, "file not open for reading");
}

void TextValueFile::RequireWriting() const {
  if (mode_ != Mode::kWriting && mode_ != Mode::kAppending)
    Fail(name_, "file not open for writing");
}

bool TextValueFile::AtEnd() const {
  RequireReading();
  return position_ >= data_.size();
}

TextValueFile::RawItem TextValueFile::CollectItem(bool isNumber) {
  RequireReading();
  const std::size_t end = data_.size();
  while (position_ < end && data_[position_] == kBlank) ++position_;
  if (position_ >= end) Fail(name_, "read past the end of the data");

  RawItem item;
  // A quoted text runs to the next quote, across line ends if need be; with none, to the end of
  // the data.
  if (!isNumber && data_[position_] == kQuote) {
    item.quoted = true;
    std::size_t closing = data_.find(kQuote, position_ + 1);
    if (closing == Bytes::npos) closing = end;
    item.chars = data_.substr(position_ + 1, closing - position_ - 1);
    position_ = std::min(closing + 1, end);
  } else {
    bool afterLf = false;
    for (; position_ < end; ++position_) {
      char ch = data_[position_];
      // A CR right after an LF is passed over and does not end the item, so an LF CR pair is not a
      // line end.
      if (ch == kCr && afterLf) {
        afterLf = false;
        continue;
      }
      afterLf = ch == kLf;
      // Unquoted items end at a comma or CR, numbers also at a blank; NUL is dropped, and LF is
      // dropped from text but kept in numbers for ReadNumber to remove.
      if (ch == kComma || ch == kCr || (isNumber && ch == kBlank)) break;
      if (ch == kNul || (ch == kLf && !isNumber)) continue;
      item.chars += ch;
    }
  }

  // After the item, a comma right away is consumed; otherwise blanks are skipped and one comma, or
  // one CR with an optional LF, is taken. For "1 ,2" the first number stops at the blank, then the
  // comma is consumed.
  if (position_ < end && data_[position_] == kComma) {
    ++position_;
    return item;
  }
  while (position_ < end && data_[position_] == kBlank) ++position_;
  if (position_ < end && data_[position_] == kComma) {
    ++position_;
  } else if (position_ < end && data_[position_] == kCr) {
    ++position_;
    if (position_ < end && data_[position_] == kLf) ++position_;
  }
  return item;
}

Bytes TextValueFile::ReadText() {
  RawItem item = CollectItem(false);
  if (item.quoted) return item.chars;
  // Unquoted text loses leading TABs, blanks and LFs but only trailing blanks; quoted text is
  // returned as it stands.
  std::size_t start = item.chars.find_first_not_of(Bytes{kTab, kBlank, kLf});
  if (start == Bytes::npos) return "";
  return TrimRight(item.chars.substr(start));
}

float TextValueFile::ReadNumber() {
  RawItem item = CollectItem(true);
  Bytes number;
  for (char ch : item.chars)
    if (ch != kTab && ch != kLf) number += ch;
  // Text with no leading number, such as "graphics", gives 0 without failing; anything after the
  // number is ignored, so "3x" reads as 3.
  DecimalPrefix prefix = ParseDecimalPrefix(number);
  if (prefix.overflow) Fail(name_, std::strerror(ERANGE));
  return prefix.single;
}

void TextValueFile::WriteNumberLine(float value) {
  RequireWriting();
  // Example: 3 is written as " 3 " followed by CR LF.
  data_ += PrintedNumber(value) + kLineEnd;
}

void TextValueFile::WriteTextLine(const Bytes& text) {
  RequireWriting();
  data_ += text + kLineEnd;
}

}  // namespace zelka
