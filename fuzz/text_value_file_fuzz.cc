// Reads items from any bytes: every sequence of reads ends at the end of the data or in a
// Failure, never in a crash or a loop; and appending never changes what lies before the end.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "files/text_value_file.h"

namespace {

enum class Read { kText, kNumber, kAtEnd, kMaxValue = kAtEnd };

void Require(bool holds) {
  if (!holds) std::abort();
}

void ReadUntilTheEnd(const zelka::Bytes& content, const std::vector<Read>& reads) {
  zelka::MemoryDisk disk;
  disk.files["items.dat"] = content;
  zelka::TextValueFile file(disk);
  file.OpenForReading("items.dat");
  // Every item takes at least one byte, so the reads run out after as many rounds as bytes.
  const std::size_t limit = content.size() + 1;
  const bool takesItems =
      std::any_of(reads.begin(), reads.end(), [](Read read) { return read != Read::kAtEnd; });
  try {
    for (std::size_t round = 0; round < limit && !file.AtEnd(); ++round) {
      for (Read read : reads) {
        if (read == Read::kText) file.ReadText();
        if (read == Read::kNumber) Require(std::isfinite(file.ReadNumber()));
        if (read == Read::kAtEnd) file.AtEnd();
      }
    }
    if (takesItems) Require(file.AtEnd());
  } catch (const zelka::Failure&) {
  }
  file.Close();
}

void AppendOneLine(const zelka::Bytes& content) {
  zelka::MemoryDisk disk;
  disk.files["tstats.dat"] = content;
  zelka::TextValueFile file(disk);
  file.OpenForAppending("tstats.dat");
  file.WriteTextLine("line");
  file.Close();
  const zelka::Bytes& after = disk.files["tstats.dat"];
  Require(after.size() >= 6);
  const std::size_t kept = after.size() - 6;
  // Writing starts at the first Ctrl-Z of the last 128 bytes, or else at the end.
  const std::size_t window = content.size() > 128 ? content.size() - 128 : 0;
  const std::size_t marker = content.find(zelka::kCtrlZ, window);
  Require(kept == (marker == zelka::Bytes::npos ? content.size() : marker));
  Require(after.compare(0, kept, content, 0, kept) == 0);
  Require(after.compare(kept, 6, "line\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The tail of the input chooses the reads, the rest is the file.
  std::vector<Read> reads(input.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (Read& read : reads) read = input.ConsumeEnum<Read>();
  const zelka::Bytes content = input.ConsumeRemainingBytesAsString();

  ReadUntilTheEnd(content, reads);
  AppendOneLine(content);
  return 0;
}
