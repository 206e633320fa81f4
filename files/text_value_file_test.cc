/*
 * Checks number formatting and parsing, fixed-width text fields and TextValueFile reads and
 * writes, first against an in-memory MemoryDisk and then against RealDisk in a scratch directory.
 * Most tests are case tables run in a loop, where each case starts from a fresh disk and file so
 * that no state leaks between cases. Read cases are short scripts of operations that run in order,
 * because each read moves the file position forward. RealDiskTest switches the current directory
 * to a scratch directory for each test. It forks a child process for any test that drops
 * privileges or lowers the file size limit, so that those changes never reach the test process.
 */
#include "files/text_value_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "tests/program_run.h"

namespace zelka {
namespace {

using namespace std::string_literals;
using testing::CrLfLines;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Twelve NUL bytes, a field that was never filled in. It is expected to pass unchanged through
// ToFixedWidth, TrimRight and WriteTextLine, because only blanks count as padding.
const Bytes kNuls12(12, '\0');

// The what() of the Failure that `action` throws, or "no failure".
std::string FailureOf(const std::function<void()>& action) {
  // Only Failure is caught, so any other exception escapes and fails the test. The "no failure"
  // result is what the misuse tests compare against with EXPECT_NE.
  try {
    action();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "no failure";
}

TEST(NumberTextTest, DigitsFormSignAndRounding) {
  // A non-negative value gets a leading blank where the sign would go, and a leading zero is
  // dropped (0.5 gives " .5"). Up to 7 digits stay in plain form: 9999999 is plain, but 1e7
  // switches to E+07. Likewise 1e-7 fits as .0000001, while 1.5e-7 would need 8 places after the
  // point and so goes to E-07.
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0, " 0"},
      {-0.0f, " 0"},
      {3, " 3"},
      {-1, "-1"},
      {100, " 100"},
      {0.5f, " .5"},
      {-0.25f, "-.25"},
      {12.5f, " 12.5"},
      {1.0f / 3, " .3333333"},
      {2.0f / 3, " .6666667"},
      {9999999, " 9999999"},
      {1e7f, " 1E+07"},
      {1.2345678e7f, " 1.234568E+07"},
      {1e-7f, " .0000001"},
      {1e-8f, " 1E-08"},
      {1.234568e-2f, " 1.234568E-02"},
      {-1.5e-10f, "-1.5E-10"},
      // An exact 5 in the 8th place rounds up, never to even.
      {123456.25f, " 123456.3"},
      {1234568.5f, " 1234569"},
      {12345675, " 1.234568E+07"},
      // Only the 8th digit decides: 1.0000004768... keeps its 7th digit.
      {1.00000048f, " 1"},
      // Carries through nines, into a new power of ten.
      {1299999.5f, " 1300000"},
      {9999999.5f, " 1E+07"},
      {0x1.82db34p-77f, " 1E-23"},
      {0x1.9f623cp-107f, " 1E-32"},
      // The limits of the plain forms.
      {1234567, " 1234567"},
      {123456.7f, " 123456.7"},
      {0.1234567f, " .1234567"},
      {1.5e-7f, " 1.5E-07"},
      {20000000, " 2E+07"},
      {std::numeric_limits<float>::max(), " 3.402823E+38"},
      {std::numeric_limits<float>::denorm_min(), " 1.401298E-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.value), c.text) << c.value;
    // PrintedNumber is expected to be NumberText followed by exactly one blank.
    EXPECT_EQ(PrintedNumber(c.value), std::string(c.text) + " ") << c.value;
  }
}

TEST(NumberTextTest, NonFiniteValuesAreFailures) {
  // Only the fact of a Failure is checked for infinity and NaN, not its message.
  EXPECT_NE(FailureOf([] { NumberText(std::numeric_limits<float>::infinity()); }), "no failure");
  EXPECT_NE(FailureOf([] { NumberText(std::nanf("")); }), "no failure");
}

// ToFixedWidth pads with blanks or cuts from the right. For example, " 100" at width 3 becomes "
// 10" and silently loses its last digit.
TEST(FixedWidthTest, ToFixedWidthAndTrimRight) {
  struct Case {
    Bytes text;
    std::size_t width;
    Bytes field;
  } cases[] = {
      {"A.WAR", 12, "A.WAR       "},
      {"ABCDEFGH.WAR", 12, "ABCDEFGH.WAR"},
      {"ABCDEFGHIJ.WAR", 12, "ABCDEFGHIJ.W"},
      {"", 12, "            "},
      {" 2", 3, " 2 "},
      {" 10", 3, " 10"},
      {" 100", 3, " 10"},
      {"-1", 3, "-1 "},
      {kNuls12, 12, kNuls12},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFixedWidth(c.text, c.width), c.field) << c.text;

  struct Trim {
    Bytes text;
    Bytes trimmed;
  } trims[] = {
      {"A.WAR       ", "A.WAR"}, {" A ", " A"}, {"    ", ""},        {"", ""},
      {kNuls12, kNuls12},      {"A\t", "A\t"}, {"A \0"s, "A \0"s},
  };
  // TrimRight removes only trailing 0x20 blanks. A TAB or a NUL at the end stops it, even when a
  // blank comes before the NUL.
  for (const auto& t : trims) EXPECT_EQ(TrimRight(t.text), t.trimmed) << t.text;
}

TEST(FixedWidthTest, Contains) {
  EXPECT_TRUE(Contains("A.WAR", "."));
  EXPECT_TRUE(Contains("A.WAR", "A.WAR"));
  EXPECT_FALSE(Contains("A.WAR", "a.war"));
  EXPECT_FALSE(Contains(kNuls12, "."));
  EXPECT_TRUE(Contains("X", ""));
  // An empty needle is found in non-empty text but not in empty text.
  EXPECT_FALSE(Contains("", ""));
  EXPECT_FALSE(Contains("A", "AB"));
}

// length counts the bytes taken from the front of the text. An exponent marker (E or D, in either
// case) is taken only when digits follow it, so "1E+" stops after 1 byte. A hex prefix is not
// recognised, so "0x10" stops at the 0.
TEST(ParseDecimalPrefixTest, LongestLeadingNumber) {
  struct Case {
    const char* text;
    std::size_t length;
    float single;
    // overflow is set only when the text is too large for a float; underflow to 0, as with
    // "1E-400", is not flagged.
    bool overflow = false;
  } cases[] = {
      {"7", 1, 7},
      {"12abc", 2, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-5", 2, -5},
      {"+3", 2, 3},
      {"-.5", 3, -0.5f},
      {"5.", 2, 5},
      {"1.2.3", 3, 1.2f},
      {".", 0, 0},
      {"-", 0, 0},
      {"1E3", 3, 1000},
      {"1e+3", 4, 1000},
      {"2.5D-1", 6, 0.25f},
      {"2d2x", 3, 200},
      {"1E", 1, 1},
      {"1E+", 1, 1},
      {"1Ex", 1, 1},
      {"0x10", 1, 0},
      {"inf", 0, 0},
      {"3.4028235E38", 12, std::numeric_limits<float>::max()},
      {"1E39", 4, std::numeric_limits<float>::infinity(), true},
      {"-1E400", 6, -std::numeric_limits<float>::infinity(), true},
      {"1E-400", 6, 0},
      // Rounded once from the decimal text: through a double this would round down to 1.
      {"1.00000005960464477539062500001", 31, 0x1.000002p0f},
  };
  for (const auto& c : cases) {
    DecimalPrefix prefix = ParseDecimalPrefix(c.text);
    EXPECT_EQ(prefix.length, c.length) << c.text;
    EXPECT_EQ(prefix.single, c.single) << c.text;
    EXPECT_EQ(prefix.overflow, c.overflow) << c.text;
  }
  // value keeps a wider range than single: 1E300 is finite there, even though it would overflow a
  // float.
  EXPECT_TRUE(std::isinf(ParseDecimalPrefix("1E400").value));
  EXPECT_FALSE(std::isinf(ParseDecimalPrefix("1E300").value));
}

// One read and what it gives: N number, T text, E AtEnd, XN / XT a read that fails.
struct Read {
  const char* op;
  Bytes text = "";
  float number = 0;
};

// Some cases to note. On a blanks-only file AtEnd is false, yet a number read still fails. A
// number item ends at a blank or comma, but TAB, NUL and bare LF inside it are skipped ("1\t2\n3"
// reads 123…). A bare LF joins lines, and Ctrl-Z ends the data even in the middle of a line.
TEST(TextValueFileReadTest, ItemRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<Read> reads;
  } cases[] = {
      {"written numbers", " 1 \r\n 3 \r\n", {{"N", "", 1}, {"N", "", 3}, {"E", "1"}}},
      {"last line without CR LF", "7", {{"N", "", 7}, {"E", "1"}}},
      {"no number is 0", "abc\r\n12abc\r\n", {{"N", "", 0}, {"N", "", 12}, {"E", "1"}}},
      {"empty file, number", "", {{"E", "1"}, {"XN"}}},
      {"empty file, text", "", {{"XT"}}},
      {"blanks only, number", "   ", {{"E", "0"}, {"XN"}}},
      {"blanks only, text", "   ", {{"XT"}}},
      {"trailing blanks", "ABC.WAR     \r\n", {{"T", "ABC.WAR"}, {"E", "1"}}},
      {"NUL line", kNuls12 + "\r\n", {{"T", ""}, {"E", "1"}}},
      {"empty line, text", "\r\n", {{"T", ""}, {"E", "1"}}},
      {"empty line, number", "\r\n", {{"N", "", 0}, {"E", "1"}}},
      {"empty lines at the end", "\r\n\r\n", {{"E", "0"}, {"T"}, {"E", "0"}, {"T"}, {"E", "1"}}},
      {"comma", "A,B\r\n", {{"T", "A"}, {"T", "B"}, {"E", "1"}}},
      {"empty item between commas", "A,,B", {{"T", "A"}, {"T", ""}, {"T", "B"}}},
      {"quoted", "\"A,B\"\r\n", {{"T", "A,B"}, {"E", "1"}}},
      {"quoted keeps blanks and line ends", "\" A\r\nB \"\r\n", {{"T", " A\r\nB "}, {"E", "1"}}},
      {"quoted keeps NUL", "\"A\0B\"\r\n"s, {{"T", "A\0B"s}}},
      {"quote never closed", "\"AB\r\n", {{"T", "AB\r\n"}, {"E", "1"}}},
      {"after the quote", "\"A B\"  ,C\r\n", {{"T", "A B"}, {"T", "C"}, {"E", "1"}}},
      {"rest after quote stays", "\"A\"x\r\n", {{"T", "A"}, {"T", "x"}}},
      {"quote not first", "x\"A,B\"", {{"T", "x\"A"}, {"T", "B\""}}},
      {"bare LF joins lines", "A.WAR\nB.WAR\n", {{"T", "A.WARB.WAR"}, {"E", "1"}}},
      {"CR after LF dropped", "A\n\rB\r\nC", {{"T", "AB"}, {"T", "C"}}},
      {"only the first CR after LF", "A\n\r\rB", {{"T", "A"}, {"T", "B"}}},
      {"CR without LF", "A\rB", {{"T", "A"}, {"T", "B"}}},
      {"NUL dropped", "A\0B\r\n"s, {{"T", "AB"}}},
      {"leading TAB and blanks dropped", "  \t A B \t \r\n", {{"T", "A B \t"}}},
      {"letter case kept", "a.War\r\n", {{"T", "a.War"}}},
      {"number ends at blank", "1 2\r\n3", {{"N", "", 1}, {"N", "", 2}, {"N", "", 3}}},
      {"blanks then comma", " 3 , 4\r\n", {{"N", "", 3}, {"N", "", 4}, {"E", "1"}}},
      {"number comma", "1,2\r\n", {{"N", "", 1}, {"N", "", 2}, {"E", "1"}}},
      {"TAB and LF inside a number", "1\t2\n3\n\r4\r\n", {{"N", "", 1234}, {"E", "1"}}},
      {"NUL inside a number", "1\0" "5\r\n"s, {{"N", "", 15}}},
      {"quote in a number item", "\"5\"\r\n", {{"N", "", 0}}},
      {"D exponent", "1.5D2\r\n-2.5e-1\r\n", {{"N", "", 150}, {"N", "", -0.25f}}},
      {"Ctrl-Z ends the data", "1\r\n\x1a" "2\r\n", {{"N", "", 1}, {"E", "1"}, {"XN"}}},
      {"Ctrl-Z inside a line", "AB\x1a" "CD\r\n", {{"T", "AB"}, {"E", "1"}, {"XT"}}},
      {"read does not skip the line", "1 2\r\n", {{"T", "1 2"}}},
  };
  // The file and disk are rebuilt for each case, because the operations of a case depend on the
  // position left by the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk;
    disk.files["f.dat"] = c.bytes;
    TextValueFile file(disk);
    file.OpenForReading("f.dat");
    for (const auto& read : c.reads) {
      std::string op = read.op;
      if (op == "N") {
        EXPECT_EQ(file.ReadNumber(), read.number);
      } else if (op == "T") {
        EXPECT_EQ(file.ReadText(), read.text);
      } else if (op == "E") {
        EXPECT_EQ(file.AtEnd(), read.text == "1");
      } else {
        // Both kinds of failing read must give the same past-the-end message, which names the
        // file.
        auto readItem = [&] { op == "XN" ? (void)file.ReadNumber() : (void)file.ReadText(); };
        EXPECT_EQ(FailureOf(readItem), "f.dat: read past the end of the data");
      }
    }
    // Closing after each script keeps every case independent of whatever mode the file was left
    // in.
    file.Close();
  }
}

// Failure texts are the file name, a colon, and the system error text. A failed open must leave
// the file closed.
TEST(TextValueFileReadTest, FailuresNameTheFile) {
  MemoryDisk disk;
  disk.files["big.dat"] = " 1 \r\n1E39\r\n";
  TextValueFile file(disk);
  EXPECT_EQ(FailureOf([&] { file.OpenForReading("tconf.dat"); }),
            "tconf.dat: No such file or directory");
  EXPECT_FALSE(file.IsOpen());
  file.OpenForReading("big.dat");
  EXPECT_EQ(file.ReadNumber(), 1);
  // 1E39 is beyond float range, so it is reported as a range error rather than read as infinity.
  EXPECT_EQ(FailureOf([&] { file.ReadNumber(); }), "big.dat: Numerical result out of range");
}

// The disk starts with old content, so any leftover bytes would show that OpenForWriting did not
// truncate the file. Writing nothing must leave the file empty.
Bytes WrittenBytes(const std::function<void(TextValueFile&)>& write) {
  MemoryDisk disk;
  disk.files["out.dat"] = "old content\r\n";
  TextValueFile file(disk);
  file.OpenForWriting("out.dat");
  write(file);
  file.Close();
  return disk.files["out.dat"];
}

TEST(TextValueFileWriteTest, LineBytes) {
  // A number line is the sign position, the digits, one blank and CR LF.
  EXPECT_EQ(WrittenBytes([](TextValueFile& f) { f.WriteNumberLine(0); }), " 0 \r\n");
  EXPECT_EQ(WrittenBytes([](TextValueFile& f) { f.WriteNumberLine(3); }), " 3 \r\n");
  EXPECT_EQ(WrittenBytes([](TextValueFile& f) { f.WriteNumberLine(-1); }), "-1 \r\n");
  EXPECT_EQ(WrittenBytes([](TextValueFile& f) { f.WriteTextLine(kNuls12); }), kNuls12 + "\r\n");
  EXPECT_EQ(WrittenBytes([](TextValueFile& f) {
              f.WriteNumberLine(2);
              f.WriteNumberLine(5);
            }),
            " 2 \r\n 5 \r\n");
  EXPECT_EQ(WrittenBytes([](TextValueFile&) {}), "");
}

TEST(TextValueFileWriteTest, WrittenLinesReadBack) {
  MemoryDisk disk;
  TextValueFile file(disk);
  // Every value here prints in at most 7 significant digits, so reading it back gives exactly the
  // same float.
  const float numbers[] = {0, 1, -1, 3, 49, 500, 9999999, 0.5f, 12.5f, -0.25f};
  file.OpenForWriting("round.dat");
  for (float number : numbers) file.WriteNumberLine(number);
  file.WriteTextLine(kNuls12);
  file.WriteTextLine(ToFixedWidth(TrimRight(""), 12));
  file.WriteTextLine("  A.WAR   ");
  file.Close();

  file.OpenForReading("round.dat");
  for (float number : numbers) EXPECT_EQ(file.ReadNumber(), number);
  Bytes cleared = file.ReadText();
  EXPECT_EQ(cleared, "");
  EXPECT_EQ(ToFixedWidth(cleared, 12), "            ");
  EXPECT_EQ(file.ReadText(), "");
  EXPECT_EQ(file.ReadText(), "A.WAR");
  EXPECT_TRUE(file.AtEnd());
  file.Close();
}

// Appending starts at the first Ctrl-Z found in the last 128 bytes, or at the end if there is
// none. For "ab\x1a" plus 127 bytes, the marker at index 2 is exactly 128 bytes from the end and
// is overwritten. With 128 bytes after it, the marker lies 129 bytes from the end and is kept.
TEST(TextValueFileWriteTest, AppendPosition) {
  const Bytes tail120(120, 'x');
  const Bytes line = "The tournament winner is: A.WAR";
  struct Case {
    const char* name;
    std::optional<Bytes> old;
    Bytes after;
  } cases[] = {
      {"missing file", std::nullopt, line + "\r\n"},
      {"empty file", "", line + "\r\n"},
      {"after the last line", "head\r\n", "head\r\n" + line + "\r\n"},
      {"over an end marker", "head\r\n\x1a", "head\r\n" + line + "\r\n"},
      {"first marker of the last 128 bytes", "ab\x1a" "cd\x1a" + tail120,
       "ab" + line + "\r\n"},
      {"marker 128 bytes from the end", "ab\x1a" + Bytes(127, 'y'), "ab" + line + "\r\n"},
      {"marker earlier than that", "ab\x1a" + Bytes(128, 'y'),
       "ab\x1a" + Bytes(128, 'y') + line + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk;
    if (c.old) disk.files["tstats.dat"] = *c.old;
    TextValueFile file(disk);
    file.OpenForAppending("tstats.dat");
    file.WriteTextLine(line);
    file.Close();
    EXPECT_EQ(disk.files["tstats.dat"], c.after);
  }
}

// Opening to append and closing with no writes keeps the end marker. A missing file comes out
// empty.
TEST(TextValueFileWriteTest, AppendingNothingChangesNothing) {
  MemoryDisk disk;
  disk.files["tstats.dat"] = "head\r\n\x1a";
  TextValueFile file(disk);
  file.OpenForAppending("tstats.dat");
  file.Close();
  EXPECT_EQ(disk.files["tstats.dat"], "head\r\n\x1a");
  file.OpenForAppending("new.dat");
  file.Close();
  EXPECT_EQ(disk.files["new.dat"], "");
}

// A refused open must leave the file closed and the bytes on the disk untouched.
TEST(TextValueFileWriteTest, ReadOnlyFileRefusesAndStays) {
  MemoryDisk disk;
  disk.files["tconf.dat"] = " 0 \r\n 3 \r\n";
  disk.readOnly = {"tconf.dat"};
  TextValueFile file(disk);
  EXPECT_EQ(FailureOf([&] { file.OpenForWriting("tconf.dat"); }), "tconf.dat: Permission denied");
  EXPECT_EQ(FailureOf([&] { file.OpenForAppending("tconf.dat"); }), "tconf.dat: Permission denied");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(disk.files["tconf.dat"], " 0 \r\n 3 \r\n");
}

// Reading, writing or AtEnd with nothing open throws, as does using the wrong mode or opening
// while already open. Closing twice is allowed.
TEST(TextValueFileWriteTest, Misuse) {
  MemoryDisk disk;
  disk.files["a.dat"] = " 1 \r\n";
  TextValueFile file(disk);
  EXPECT_NE(FailureOf([&] { file.ReadNumber(); }), "no failure");
  EXPECT_NE(FailureOf([&] { file.WriteTextLine("x"); }), "no failure");
  EXPECT_NE(FailureOf([&] { file.AtEnd(); }), "no failure");
  file.Close();
  file.Close();

  file.OpenForReading("a.dat");
  EXPECT_NE(FailureOf([&] { file.WriteNumberLine(1); }), "no failure");
  EXPECT_NE(FailureOf([&] { file.OpenForWriting("b.dat"); }), "no failure");
  file.Close();

  // Both write modes go through the same checks by way of member-function pointers.
  for (auto open : {&TextValueFile::OpenForWriting, &TextValueFile::OpenForAppending}) {
    (file.*open)("b.dat");
    EXPECT_NE(FailureOf([&] { file.ReadText(); }), "no failure");
    EXPECT_NE(FailureOf([&] { file.AtEnd(); }), "no failure");
    EXPECT_NE(FailureOf([&] { file.OpenForReading("a.dat"); }), "no failure");
    file.Close();
  }
  // None of the refused operations may have changed a.dat.
  EXPECT_EQ(disk.files["a.dat"], " 1 \r\n");
}

// Runs the test's body with the scratch directory as the current directory.
class RealDiskTest : public ::testing::Test {
 protected:
  // previous_ is set before the directory changes. The destructor restores the old directory
  // before the members are destroyed, so dir_ is removed only after it is no longer the current
  // directory.
  RealDiskTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~RealDiskTest() override { fs::current_path(previous_); }

  // Runs `body` in a child process and gives its exit status.
  static int InChild(const std::function<int()>& body) {
    // The child turns any exception into status 99 and leaves through _exit, so no destructors or
    // exit handlers of the copied process run.
    pid_t child = fork();
    if (child == 0) {
      int status = 99;
      try {
        status = body();
      } catch (...) {
      }
      _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, so it can never look
    // like a normal exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ScratchDir dir_;
  RealDisk disk_;

 private:
  fs::path previous_;
};

TEST_F(RealDiskTest, TextValueFilesOnDisk) {
  // The end marker after "head" must be overwritten by the appended line, not kept.
  dir_.Write("tstats.dat", "head\r\n\x1a");
  TextValueFile file(disk_);
  file.OpenForAppending("tstats.dat");
  file.WriteTextLine("line");
  file.Close();
  file.OpenForWriting("tconf.dat");
  file.WriteNumberLine(2);
  file.WriteNumberLine(5);
  file.Close();
  file.OpenForWriting("empty.dat");
  file.Close();

  EXPECT_EQ(dir_.Files(), (std::map<std::string, std::string>{
                              {"empty.dat", ""},
                              {"tconf.dat", " 2 \r\n 5 \r\n"},
                              {"tstats.dat", CrLfLines({"head", "line"})},
                          }));
  file.OpenForReading("tconf.dat");
  EXPECT_EQ(file.ReadNumber(), 2);
  EXPECT_EQ(file.ReadNumber(), 5);
  EXPECT_TRUE(file.AtEnd());
}

TEST_F(RealDiskTest, ReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
  dir_.Write("warlist.dat", "old\r\n");
  fs::permissions("warlist.dat", fs::perms(0640));
  // The mode 0640 must survive replacement. The file listing must show no temporary file left
  // behind.
  disk_.Replace("warlist.dat", "new\r\n");
  disk_.Replace("fresh.dat", "x");
  EXPECT_EQ(dir_.Files(), (std::map<std::string, std::string>{{"fresh.dat", "x"},
                                                              {"warlist.dat", "new\r\n"}}));
  EXPECT_EQ(fs::status("warlist.dat").permissions(), fs::perms(0640));
}

// in.dat is a directory, so every operation must refuse it and leave it empty.
TEST_F(RealDiskTest, MissingFilesAndDirectoriesInTheWay) {
  fs::create_directory("in.dat");
  EXPECT_EQ(FailureOf([&] { disk_.Read("tconf.dat"); }), "tconf.dat: No such file or directory");
  EXPECT_EQ(FailureOf([&] { disk_.Read("in.dat"); }), "in.dat: Is a directory");
  EXPECT_EQ(FailureOf([&] { disk_.Touch("in.dat"); }), "in.dat: Is a directory");
  EXPECT_EQ(FailureOf([&] { disk_.Replace("in.dat", "x"); }), "in.dat: Is a directory");
  EXPECT_EQ(FailureOf([&] { disk_.Append("in.dat", std::nullopt, "x"); }),
            "in.dat: Is a directory");
  // A missing file is not created before its content is written.
  EXPECT_EQ(FailureOf([&] { disk_.Touch("x.dat"); }), "no failure");
  // A parent directory that does not exist gives the system's missing-file text with the full
  // relative name.
  EXPECT_EQ(FailureOf([&] { disk_.Replace("no/x.dat", "x"); }),
            "no/x.dat: No such file or directory");
  EXPECT_TRUE(fs::is_directory("in.dat"));
  EXPECT_TRUE(fs::is_empty("in.dat"));
  EXPECT_TRUE(dir_.Files().empty());
}

TEST_F(RealDiskTest, ReadOnlyFileFailsAndStays) {
  dir_.Write("tconf.dat", " 0 \r\n 3 \r\n");
  // The directory is opened up completely so that only the file's own 0444 mode can cause a
  // refusal.
  fs::permissions("tconf.dat", fs::perms(0444));
  fs::permissions(dir_.path(), fs::perms::all);
  int status = InChild([&] {
    // Root writes anywhere; the check needs an ordinary user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    RealDisk disk;
    int failures = 0;
    std::function<void()> writes[] = {
        [&] { disk.Touch("tconf.dat"); },
        [&] { disk.Replace("tconf.dat", "x"); },
        [&] { disk.Append("tconf.dat", 0, "x"); },
    };
    for (const auto& write : writes)
      failures += FailureOf(write) == "tconf.dat: Permission denied";
    return failures;
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(dir_.Files(), (std::map<std::string, std::string>{{"tconf.dat", " 0 \r\n 3 \r\n"}}));
}

TEST_F(RealDiskTest, FailedWriteLeavesTheOldBytes) {
  dir_.Write("warlist.dat", "old\r\n");
  dir_.Write("tstats.dat", "head\r\n");
  int status = InChild([&] {
    // SIGXFSZ is ignored so that a write past the 100-byte limit fails with "File too large"
    // instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const Bytes large(1000, 'x');
    bool replaceFailed = FailureOf([&] { disk_.Replace("warlist.dat", large); }) ==
                         "warlist.dat: File too large";
    bool appendFailed = FailureOf([&] { disk_.Append("tstats.dat", std::nullopt, large); }) ==
                        "tstats.dat: File too large";
    return replaceFailed && appendFailed ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // Each failed write must leave its file exactly as it was.
  EXPECT_EQ(dir_.Files(), (std::map<std::string, std::string>{{"tstats.dat", "head\r\n"},
                                                              {"warlist.dat", "old\r\n"}}));
}

TEST_F(RealDiskTest, AppendCutsToTheKeptLength) {
  dir_.Write("tstats.dat", "head\r\n\x1a" "junk");
  // A kept length of 6 cuts the file to "head\r\n" before appending, which drops both the marker
  // and the junk after it. std::nullopt on a new file simply writes the bytes.
  disk_.Append("tstats.dat", 6, "line\r\n");
  EXPECT_EQ(dir_.Read("tstats.dat"), "head\r\nline\r\n");
  disk_.Append("new.dat", std::nullopt, "x");
  EXPECT_EQ(dir_.Read("new.dat"), "x");
}

TEST_F(RealDiskTest, ListFilesTakesRegularFilesAndLinksToThem) {
  dir_.Write("B.WAR", "");
  dir_.Write("a.war", "");
  fs::create_directory("dir.war");
  fs::create_symlink("a.war", "link.war");
  fs::create_symlink("missing", "dangling.war");
  // Names come in byte order, so "B.WAR" sorts before "a.war". Directories and dangling links are
  // left out, but a link to a regular file is kept.
  EXPECT_EQ(disk_.ListFiles(), (std::vector<std::string>{"B.WAR", "a.war", "link.war"}));
}

// A second link stands for the driver's backup: a file with other bytes is replaced by a new
// one, never written in place, and a file that already holds the bytes is left as it is. Either
// way its modification time is new.
TEST_F(RealDiskTest, ReplaceLeavesAFileThatHoldsTheBytesAlone) {
  struct Case {
    Bytes old, replacement;
  };
  const Case cases[] = {
      {"A.WAR       \r\n", "A.WAR       \r\n"},
      {" 1 \r\n", " 0 \r\n"},
      {" 1 \r\n", " 1 \r\n \r\n"},
      {" 1 \r\n \r\n", " 1 \r\n"},
      {"", ""},
      {"", "x"},
      {"x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.old) + " -> " + ::testing::PrintToString(c.replacement));
    dir_.Write("trun.bat", c.old);
    fs::permissions("trun.bat", fs::perms(0640));
    // Any backup link from the previous case is removed first, so that create_hard_link succeeds.
    fs::remove("backup");
    fs::create_hard_link("trun.bat", "backup");
    const auto longAgo = fs::last_write_time("trun.bat") - std::chrono::hours(24);
    fs::last_write_time("trun.bat", longAgo);
    disk_.Replace("trun.bat", c.replacement);
    // The write time is moved back 24 hours before the call, and it must afterwards be within the
    // last hour, even when the bytes did not change.
    EXPECT_GT(fs::last_write_time("trun.bat"), longAgo + std::chrono::hours(23));
    EXPECT_EQ(dir_.Read("trun.bat"), c.replacement);
    EXPECT_EQ(dir_.Read("backup"), c.old);
    // Equal bytes keep the same file, shared with backup. Different bytes mean trun.bat is a new
    // file, and backup still holds the old bytes.
    EXPECT_EQ(fs::equivalent("trun.bat", "backup"), c.old == c.replacement);
    EXPECT_EQ(fs::status("trun.bat").permissions(), fs::perms(0640));
  }
  // After all the cases, only trun.bat and backup remain in the directory.
  EXPECT_EQ(dir_.Files().size(), 2u);
}

// A read-only file refuses even the bytes it holds; a file that may be written but not read
// is replaced.
TEST_F(RealDiskTest, WritabilityIsCheckedBeforeTheBytesAreCompared) {
  dir_.Write("tconf.dat", " 0 \r\n 3 \r\n");
  fs::permissions("tconf.dat", fs::perms(0444));
  dir_.Write("tround.dat", " 2 \r\n");
  // Mode 0222 lets the file be written but not read. The bytes cannot be compared, so the file is
  // replaced, and the 0222 mode must survive.
  fs::permissions("tround.dat", fs::perms(0222));
  fs::permissions(dir_.path(), fs::perms::all);
  int status = InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    RealDisk disk;
    if (FailureOf([&] { disk.Replace("tconf.dat", " 0 \r\n 3 \r\n"); }) !=
        "tconf.dat: Permission denied")
      return 1;
    if (FailureOf([&] { disk.Replace("tround.dat", " 2 \r\n"); }) != "no failure") return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir_.Read("tconf.dat"), " 0 \r\n 3 \r\n");
  EXPECT_EQ(dir_.Read("tround.dat"), " 2 \r\n");
  EXPECT_EQ(fs::status("tround.dat").permissions(), fs::perms(0222));
}

}  // namespace
}  // namespace zelka
