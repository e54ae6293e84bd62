// GIF through giflib: the first frame, drawn onto the logical screen (transparent where
// the frame does not cover it), as 8-bit RGBA. Frames are read line by line straight
// onto the canvas, so the file's own frame sizes never decide an allocation.
#include <gif_lib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// Read cursor handed to giflib as UserData; pos only advances and never passes data.size().
struct GifSource {
  Bytes data;
  std::size_t pos = 0;
};

int read_gif(GifFileType* gif, GifByteType* out, int count) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Clamps the request to what is left, so at the end of the data fewer bytes, down to zero, are
  // returned.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

// Deleter so every return from decode_gif closes the giflib handle; the close status is discarded.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

ImageLoadError gif_error(int code) {
  const char* text = GifErrorString(code);
  return ImageLoadError::decoding(ImageFormat::Gif, text ? text : "invalid GIF data");
}

// Row of the i-th line delivered for an interlaced frame of the given height.
std::uint32_t interlaced_row(std::uint32_t i, std::uint32_t height) {
  // Interlace passes as start row and step. Height 10 gives passes of 2, 1, 2 and 5 rows, so i = 3
  // skips the 2 rows of pass 0 and the 1 of pass 1 and lands on row 2 + 0 * 4 = 2.
  static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
  static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    // ceil((height - start) / step), or zero when the pass starts beyond the last row.
    const std::uint32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (i < rows) return kStart[pass] + i * kStep[pass];
    i -= rows;
  }
  return height;  // not reached for i < height
}

Decoded draw_first_frame(GifFileType* gif, int transparent) {
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!colors) return Err{ImageLoadError::decoding(ImageFormat::Gif, "no colour table for the first frame")};
  const std::uint32_t fw = static_cast<std::uint32_t>(std::max(desc.Width, 0));
  const std::uint32_t fh = static_cast<std::uint32_t>(std::max(desc.Height, 0));
  const bool screen_known = gif->SWidth > 0 && gif->SHeight > 0;
  // The frame size is checked on its own because the line buffer and loop follow it even when the
  // canvas takes the screen size.
  if (!within_decoded_limit(fw, fh, 4)) return Err{ImageLoadError::memory_limit()};
  auto canvas = allocate_image(ImageFormat::Gif, screen_known ? gif->SWidth : fw, screen_known ? gif->SHeight : fh,
                               PixelLayout::Rgba8);
  if (!canvas) return canvas;
  Image& image = *canvas;
  std::vector<GifPixelType> line(fw);
  for (std::uint32_t i = 0; i < fh; ++i) {
    // Every line is read, even one that lands off the canvas, so giflib's line sequence stays in
    // step with i.
    if (DGifGetLine(gif, line.data(), static_cast<int>(fw)) == GIF_ERROR) return Err{gif_error(gif->Error)};
    // 64-bit arithmetic keeps Top plus the row from wrapping; negative offsets count as zero.
    const std::uint64_t y = std::uint64_t(std::max(desc.Top, 0)) + (desc.Interlace ? interlaced_row(i, fh) : i);
    if (y >= image.height) continue;
    for (std::uint32_t x = 0; x < fw; ++x) {
      const std::uint64_t cx = std::uint64_t(std::max(desc.Left, 0)) + x;
      const int index = line[x];
      // Off-canvas columns, the transparent index and indices beyond the colour table leave the
      // canvas pixel as allocated.
      if (cx >= image.width || index == transparent || index >= colors->ColorCount) continue;
      std::uint8_t* px = image.pixels.data() + (y * image.width + cx) * 4;
      const GifColorType& c = colors->Colors[index];
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  }
  return canvas;
}

// Reads the extensions before the first frame; the graphic control block among them
// names the frame's transparent colour.
bool read_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock gcb{};
    // Only a graphic control block that parses sets the index; a later one overwrites it.
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  }
  // Drains the remaining sub-blocks so the next record type is read after this extension.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

}  // namespace

Decoded decode_gif(Bytes data) {
  // Declared before the handle, so it outlives it: the handle's deleter runs first.
  GifSource src{data};
  int error = 0;
  GifHandle gif(DGifOpen(&src, read_gif, &error));
  if (!gif) return Err{gif_error(error)};
  // Matches no palette index until a graphic control block names one.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Err{gif_error(gif->Error)};
    switch (type) {
      case EXTENSION_RECORD_TYPE:
        if (!read_extension(gif.get(), transparent)) return Err{gif_error(gif->Error)};
        break;
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Err{gif_error(gif->Error)};
        return draw_first_frame(gif.get(), transparent);
      // A terminator or unknown record before any image descriptor.
      default: return Err{ImageLoadError::decoding(ImageFormat::Gif, "file holds no image")};
    }
  }
}

}  // namespace solvane::protocol::image_formats
