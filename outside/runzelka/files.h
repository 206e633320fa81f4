#pragma once
// File handling for the driver: reads and copies, replacement that a killed process cannot leave
// half done, files created new, logs, and what the driver trusts of what it finds. A file that
// may be large (a battle's result) is copied and compared a piece at a time, never held whole.
//
// A tournament's folder may be shared with a group. The driver therefore creates every file new
// (never through a link or over a file that stands), uses its own folders only when they are
// real folders of the user's own, and acts on a file of its own (the record, a note) only when
// the file as opened belongs to the user and nobody else can write it.
//
// A killed process loses nothing that write() has handed to the kernel, and rename() swaps a
// name whole. A power cut loses whatever was not flushed, in any order, so the driver flushes
// what its record is about to rely on before the record says so: durable.h keeps that protocol,
// and docs/durability.md tells what a crash between any two writes leaves.

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runzelka {

// A file goes through the driver a piece this long at a time: a battle program may leave a
// results.dat of any size, and the driver never holds one whole.
constexpr std::size_t kPieceBytes = 65536;

// A file operation that failed; what() names the file and the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole content, or nothing when the file does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Its first `most` bytes, or nothing when the file does not exist.
std::optional<std::string> ReadFileHead(const std::string& path, std::size_t most);
// Whether the file holds exactly `bytes`, read a piece at a time; false when it is missing.
bool HoldsExactly(const std::string& path, const std::string& bytes);

// Why a file or folder, as opened, may not be relied on as the user's own, in a few words ("is
// a symbolic link", "belongs to mallory, not to you"); empty when it may. `privately`: nobody
// but the user may write it either.
std::string Distrust(const struct stat& info, bool privately);
// A file the driver acts on: read never through a link, with the verdict on the file as read.
struct CheckedFile {
  std::optional<std::string> bytes;  // nothing when missing, a link, or not a plain file
  std::string distrust;              // empty: the user's own, and nobody else can write it
};
CheckedFile ReadPrivateFile(const std::string& path);
// Creates the folder when missing; fails when it is a link, not a folder, or another's.
void UseOwnFolder(const std::string& path);
// That folder opened, never through a link, each folder on the way checked the same; created
// when missing if `create`, else -1 when missing.
int OpenOwnFolder(const std::string& path, bool create);
// Copies the rest of the open file `from` into `to`, a file just created, a piece at a time, and
// closes both; a failure names the file it happened to.
void CopyAndClose(int from, const std::string& fromPath, int to, const std::string& toPath);

// Replaces the file whole or not at all. The new content goes into a file created new beside
// it, then is renamed over the name, which replaces a link planted there, not its target.
// `mode`: for a new file, before the umask.
void ReplaceFile(const std::string& path, const std::string& bytes, mode_t mode = 0666);
// ReplaceFile with the rest of the open file `from` (named `fromPath` in failures), copied a
// piece at a time; `from` is closed.
void ReplaceFileFrom(const std::string& path, int from, const std::string& fromPath,
                     mode_t mode = 0666);
// ReplaceFile with a copy of the file `from`, made a piece at a time.
void ReplaceFileWithCopy(const std::string& path, const std::string& from);
// ReplaceFile that a power cut cannot leave empty or half written: the new content is flushed
// before the rename, and the directory after it.
void ReplaceFileDurably(const std::string& path, const std::string& bytes, mode_t mode = 0666);
// Whether a name is one that ReplaceFile gives its new file beside `path`.
bool IsReplacementOf(const std::string& entry, const std::string& path);
// Puts on the disk what has been written to these files and folders, and the names they hold;
// those missing are passed over.
void FlushToDisk(const std::vector<std::string>& paths);
// Writes a file that must not exist yet.
void WriteNewFile(const std::string& path, const std::string& bytes);
// Opens for writing a file made new: whatever stood at the name is removed first, so nothing is
// written through a link or into a file another may hold. Gives the descriptor, or -1 and errno.
int CreateAfresh(const std::string& path, mode_t mode = 0666);
// Appends a line to a log of the user's own; one that is not is started anew.
void AppendToLog(const std::string& path, const std::string& line);
// Renames, failing with a FileError.
void RenameFile(const std::string& from, const std::string& to);
// Removes the file if it is there.
void RemoveFile(const std::string& path);

}  // namespace runzelka
