/*
 * Reads image bytes from a local file or a data URL, decodes them through decode_image into a
 * SharedImage, and encodes images back as PNG data URLs inside content parts. read_image_file
 * keeps its descriptor in a FileDescriptor so every early return closes it, checks the type and
 * size with fstat on that same descriptor, then reads 64 KiB at a time. Decoding keeps its
 * ImageLoadError; encoding failures come back as png_encode's text.
 */
#include "protocol/image_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/base64.hpp"
#include "protocol/png_encode.hpp"

namespace solvane::protocol {
namespace {

ImageLoadError too_large(std::uint64_t max_bytes) {
  return ImageLoadError::io("file is larger than " + std::to_string(max_bytes) + " bytes");
}

// For example, code 2 gives the system's text followed by " (os error 2)".
ImageLoadError os_error(int code) {
  return ImageLoadError::io(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// Owns one descriptor and closes it when destroyed; copying is deleted so it is never closed
// twice.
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

Result<SharedImage, ImageLoadError> decode_shared(std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes);
  if (!image) return Err{std::move(image).error()};
  return SharedImage(std::move(image).value());
}

}  // namespace

Result<std::vector<std::uint8_t>, ImageLoadError> read_image_file(const std::string& path, std::uint64_t max_bytes) {
  // The system reads a path up to its first NUL: "a.png\0.txt" would open a.png, another file
  // than the one named. Such a path names no file at all.
  if (path.find('\0') != std::string::npos) return Err{ImageLoadError::io("path contains a NUL byte")};
  // Non-blocking, so that opening a FIFO without a writer returns at once instead of hanging;
  // the type check below then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err{os_error(errno)};
  struct stat st {};
  // fstat on the open descriptor describes the file actually opened, even if the path changes
  // afterwards.
  if (::fstat(fd.get(), &st) != 0) return Err{os_error(errno)};
  if (!S_ISREG(st.st_mode)) return Err{ImageLoadError::io("not a regular file")};
  // st_size is only the size at this moment, so the read loop checks the limit again.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Err{too_large(max_bytes)};

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{os_error(errno)};
    // End of file: the bytes read so far are the whole content.
    if (n == 0) return bytes;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return Err{too_large(max_bytes)};
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

Result<SharedImage, ImageLoadError> load_image_file(const std::string& path) {
  // Uses the default limit, kMaxDecodedBytes.
  auto bytes = read_image_file(path);
  if (!bytes) return Err{std::move(bytes).error()};
  return decode_shared(*bytes);
}

Result<SharedImage, ImageLoadError> image_from_data_url(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos)
    return Err{ImageLoadError::decoding(std::nullopt, "Invalid data URL format: missing comma separator.")};
  std::string_view payload = url.substr(comma + 1);
  // Text after a second comma is ignored; for "data:x,abc,def" only "abc" is decoded.
  payload = payload.substr(0, payload.find(','));
  auto bytes = codec::base64_decode(payload);
  if (!bytes) return Err{ImageLoadError::decoding(std::nullopt, codec::display_text(bytes.error()))};
  return decode_shared(*bytes);
}

Result<std::string, std::string> image_to_png_data_url(const SharedImage& image) {
  auto png = png_encode(image.image());
  if (!png) return Err{std::move(png).error()};
  return "data:image/png;base64," + codec::base64_encode(*png);
}

ContentPart text_content_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Result<ContentPart, std::string> image_content_part(const SharedImage& image) {
  auto url = image_to_png_data_url(image);
  if (!url) return Err{std::move(url).error()};
  return ContentPart{{"type", "image"}, {"url", std::move(url).value()}};
}

Result<ContentPart, std::string> fragment_to_content_part(const TurnContentFragment& fragment) {
  // Any fragment that is not text is read as an image, and std::get throws if the variant holds
  // anything else.
  if (const auto* text = std::get_if<TurnContentFragment::Text>(&fragment.value)) return text_content_part(text->value);
  return image_content_part(std::get<TurnContentFragment::Image>(fragment.value).value);
}

}  // namespace solvane::protocol
