// ICO: a directory of icon images; the largest entry (then the deepest) is decoded,
// as PNG when it holds a PNG file and as a headerless BMP bitmap otherwise.
#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

ImageLoadError ico_error(std::string_view message) { return ImageLoadError::decoding(ImageFormat::Ico, message); }

struct Entry {
  std::uint64_t area = 0;
  std::uint16_t bpp = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

Entry read_entry(const std::uint8_t* p) {
  const std::uint64_t w = p[0] ? p[0] : 256, h = p[1] ? p[1] : 256;
  return Entry{w * h, le16(p + 6), le32(p + 8), le32(p + 12)};
}

}  // namespace

Decoded decode_ico(Bytes data) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (data.size() < kHeader) return Err{ico_error("header is truncated")};
  const std::uint16_t type = le16(data.data() + 2), count = le16(data.data() + 4);
  if (type != 1 && type != 2) return Err{ico_error("unknown resource type")};
  if (count == 0) return Err{ico_error("directory has no entries")};
  if ((data.size() - kHeader) / kEntry < count) return Err{ico_error("directory is truncated")};
  Entry best;
  for (std::size_t i = 0; i < count; ++i) {
    const Entry e = read_entry(data.data() + kHeader + i * kEntry);
    if (i == 0 || e.area > best.area || (e.area == best.area && e.bpp > best.bpp)) best = e;
  }
  if (best.offset > data.size() || data.size() - best.offset < best.size) return Err{ico_error("entry data is truncated")};
  const Bytes payload = data.subspan(best.offset, best.size);
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  return starts_with(payload, kPng) ? decode_png(payload) : decode_ico_bitmap(payload);
}

}  // namespace solvane::protocol::image_formats
