// Whole files and the file system's answers, for code that reads and writes records. Paths are UTF-8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Reads up to n bytes from the start of a file. Returns the count read (less than n only when the file
// ends first), or -1 with the error code in *error.
std::int64_t ReadFileHead(const std::string& path, void* buffer, std::size_t n, int* error = nullptr);

// Replaces the file's whole content with n bytes, so that the name always holds either the old content or
// the new one: the bytes go to a temporary file beside it, reach the disk, and the temporary is renamed
// over the name. An existing file keeps its permission bits, a new one gets 0666 less the umask; a
// symbolic link keeps pointing where it did and its target is replaced. Returns 0, or the error code;
// after a failure the old file is as it was and no temporary file is left behind.
int WriteFileAtomic(const std::string& path, const void* data, std::size_t n);

// The size of what is under the name (symbolic links followed), or -1 when nothing is.
std::int64_t FileSizeOf(const std::string& path);

// Anything under the name: a file, a folder or a special file (symbolic links are followed).
bool PathExists(const std::string& path);

// The read-only attribute: the owner's write bit is clear. Taken from the mode bits, not from access(),
// which always says yes to root.
bool IsReadOnlyFile(const std::string& path);

// The system's description of an error code in the user's language, as UTF-8; empty when the system
// has no text for the code.
std::string SystemErrorText(int code);

// An open file for reads at chosen offsets; closed by its destructor.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { Close(); }

  bool Open(const std::string& path, int* error = nullptr);  // false for a folder too
  void Close();
  std::uint64_t Size() const;
  // True only when exactly n bytes were read at the offset.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n);

 private:
  int fd_ = -1;
};

namespace test {
enum class WriteStep { Create, Write, Sync, Rename };
// The next WriteFileAtomic fails at the step with the error code, as if the system had refused it.
void FailNextAtomicWrite(WriteStep step, int error);
}  // namespace test

}  // namespace plat
