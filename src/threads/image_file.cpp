/*
 * Reads the whole of one regular file into memory under a byte cap. The file is opened
 * non-blocking and checked with fstat, which refuses anything that is not a regular file, and any
 * file already over the cap, before reading. It is then read in 64 KiB chunks, checking the cap
 * again because the file can grow while it is read. FileDescriptor closes the descriptor on every
 * return path.
 */
#include "threads/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace solvane::threads {
namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string too_large(std::uint64_t max_bytes) { return "file is larger than " + std::to_string(max_bytes) + " bytes"; }

// Closes only a descriptor that open actually returned (fd >= 0); copying is deleted so that each
// descriptor is closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path, std::uint64_t max_bytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once instead of hanging;
  // the type check below then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err{os_error(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{os_error(errno)};
  if (!S_ISREG(st.st_mode)) return Err{std::string("not a regular file")};
  // For a regular file st_size is not negative, so the cast to unsigned keeps its value.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Err{too_large(max_bytes)};

  std::vector<std::uint8_t> bytes;
  // Reserving the measured size avoids repeated growth when the file does not change while it is
  // read.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A read interrupted by a signal before any data is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{os_error(errno)};
    if (n == 0) return bytes;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return Err{too_large(max_bytes)};
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

}  // namespace solvane::threads
