// TIFF through libtiff, read from memory. Gray, gray+alpha, RGB and RGBA images with
// 8- or 16-bit integer samples (and RGB/RGBA with 32-bit float samples) keep their
// layout; every other kind libtiff understands (palettes, bilevel, YCbCr, CMYK, planar
// files) goes through its RGBA reader, row band by row band, and ends as 8-bit gray,
// RGB or RGBA depending on what the file holds. Both ways read the rows as stored; the
// Orientation tag is then applied to the result by one rule, flips and quarter turns alike.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// Decodes a TIFF held in memory: decode_tiff hands libtiff a TiffSource through client callbacks,
// reads the size, sample and photometric tags into a TiffShape, and passes it to read_oriented.
// That function picks read_direct when direct_layout finds a matching layout and read_through_rgba
// otherwise, then apply_orientation turns the stored rows into the shown image. The TiffSource is
// shared by all callbacks: read_proc and seek_proc move its position, and on_error keeps the first
// libtiff message so that tiff_error can report it instead of a fixed fallback. This constant caps
// any single allocation libtiff makes, set through the open options.
constexpr tmsize_t kMaxLibraryAllocation = 512 * 1024 * 1024;
// Bound on a strip or tile buffer we allocate ourselves, and on one RGBA band.
constexpr std::uint64_t kMaxChunkBytes = 256ull * 1024 * 1024;
// Target size of one band of packed 32-bit RGBA pixels in read_through_rgba; for an image 1000
// pixels wide it gives 4194304 / 4000 = 1048 rows per band.
constexpr std::uint64_t kBandBytes = 4ull * 1024 * 1024;

// The in-memory file libtiff reads from; first_error stays empty until libtiff reports an error,
// and only that first message is kept.
struct TiffSource {
  Bytes data;
  std::uint64_t pos = 0;
  std::string first_error;
};

// Copies at most what is left after pos; a request of zero or negative size, or one made at or
// past the end, copies nothing and returns 0.
tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t size) {
  auto* src = static_cast<TiffSource*>(h);
  if (size <= 0 || src->pos >= src->data.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, n);
  src->pos += n;
  return static_cast<tsize_t>(n);
}
// The file is opened for reading only, so no write is expected; any write reports 0 bytes.
tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return 0; }
// Any whence other than SEEK_CUR or SEEK_END counts from the start. An offset that would overflow
// 64 bits returns -1 and leaves pos unchanged. Seeking beyond the data is allowed and only makes
// later reads return 0.
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->data.size();
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  src->pos = base + off;
  return src->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Declines every mapping request by returning 0.
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

// The message is formatted into 512 bytes, and vsnprintf cuts longer text. Later errors are
// dropped, so the reported text is the earliest one; returning 1 tells libtiff the error was
// handled.
int on_error(TIFF*, void* user, const char*, const char* fmt, va_list args) {
  auto* src = static_cast<TiffSource*>(user);
  if (src->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    src->first_error = text;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Holds the tag values decode_tiff reads. TIFFGetFieldDefaulted overwrites these defaults when
// libtiff has a value or a default, and photometric is guessed from the sample count when its tag
// is absent.
struct TiffShape {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
};

// Prefers libtiff's first recorded error over the caller's fallback text.
ImageLoadError tiff_error(const TiffSource& src, const char* fallback) {
  return ImageLoadError::decoding(ImageFormat::Tiff, src.first_error.empty() ? fallback : src.first_error);
}

// The layout a file can be read into directly, if any.
std::optional<PixelLayout> direct_layout(const TiffShape& s) {
  // Separate-plane files always go through the RGBA reader.
  if (s.planar != PLANARCONFIG_CONTIG) return std::nullopt;
  // MinIsWhite counts as gray here because read_direct inverts it after reading.
  const bool gray = (s.photometric == PHOTOMETRIC_MINISBLACK || s.photometric == PHOTOMETRIC_MINISWHITE) &&
                    (s.samples == 1 || s.samples == 2);
  const bool rgb = s.photometric == PHOTOMETRIC_RGB && (s.samples == 3 || s.samples == 4);
  // The second or fourth sample is taken as alpha; e.g. 4 unsigned 16-bit RGB samples give Rgba16.
  const bool alpha = s.samples == 2 || s.samples == 4;
  if (s.sample_format == SAMPLEFORMAT_UINT && s.bits == 8) {
    if (gray) return alpha ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8;
    if (rgb) return alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  }
  if (s.sample_format == SAMPLEFORMAT_UINT && s.bits == 16) {
    if (gray) return alpha ? PixelLayout::GrayAlpha16 : PixelLayout::Gray16;
    if (rgb) return alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16;
  }
  // Floating-point gray and every other bit depth return nullopt and go through the RGBA reader.
  if (s.sample_format == SAMPLEFORMAT_IEEEFP && s.bits == 32 && rgb)
    return alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
  return std::nullopt;
}

// Copies a decoded strip or tile (rows of `chunk_row` bytes) into the image at (x0, y0).
void place_chunk(Image& image, const std::vector<std::uint8_t>& chunk, std::size_t chunk_row, std::uint32_t x0,
                 std::uint32_t y0, std::uint32_t cols, std::uint32_t rows) {
  const std::size_t bpp = bytes_per_pixel(image.layout);
  // Only cols pixels of each chunk row are copied, so an edge tile's padding beyond the image is
  // dropped; e.g. a 256-wide tile at x0 = 768 of a 1000-wide image copies 232 pixels per row.
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::memcpy(image.pixels.data() + (std::size_t{y0} + r) * image.row_bytes() + std::size_t{x0} * bpp,
                chunk.data() + r * chunk_row, std::size_t{cols} * bpp);
  }
}

// Reads every tile, row by row of tiles, into the preallocated image; returns false on any size
// mismatch or read failure, and the caller turns that into the error.
bool read_tiles(TIFF* tif, Image& image) {
  std::uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const std::uint64_t tile_bytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
  const std::size_t tile_row = std::size_t{tw} * bytes_per_pixel(image.layout);
  // The tile must be exactly tw x th pixels of the chosen layout, so the stored packing matches
  // and place_chunk can copy bytes without converting; tiles over kMaxChunkBytes are refused.
  if (tw == 0 || th == 0 || tile_bytes == 0 || tile_bytes > kMaxChunkBytes || tile_bytes != std::uint64_t{tile_row} * th)
    return false;
  std::vector<std::uint8_t> tile(tile_bytes);
  for (std::uint32_t y = 0; y < image.height; y += th) {
    for (std::uint32_t x = 0; x < image.width; x += tw) {
      // The tile is chosen by the pixel coordinates of its corner, on plane 0, because the direct
      // path only takes contiguous files.
      if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.data(), static_cast<tmsize_t>(tile_bytes)) < 0)
        return false;
      place_chunk(image, tile, tile_row, x, y, std::min(tw, image.width - x), std::min(th, image.height - y));
    }
  }
  return true;
}

bool read_strips(TIFF* tif, Image& image) {
  std::uint32_t rows_per_strip = image.height;
  // Without a RowsPerStrip tag, libtiff's default is used.
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // A value of 0 becomes 1, and one above the height becomes the height, so the loop advances and
  // the buffer holds at most one image.
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, image.height);
  const std::uint64_t strip_bytes = std::uint64_t{rows_per_strip} * image.row_bytes();
  // A scanline of a different size than a row of the layout means the stored packing differs, so
  // the direct read is refused.
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != image.row_bytes() || strip_bytes > kMaxChunkBytes)
    return false;
  std::vector<std::uint8_t> strip(strip_bytes);
  for (std::uint32_t y = 0, s = 0; y < image.height; y += rows_per_strip, ++s) {
    const std::uint32_t rows = std::min(rows_per_strip, image.height - y);
    const tmsize_t want = static_cast<tmsize_t>(std::uint64_t{rows} * image.row_bytes());
    // The last strip may be shorter: with a height of 100 and 16 rows per strip, strip 6 asks for
    // 4 rows. A read shorter than requested counts as failure.
    if (TIFFReadEncodedStrip(tif, s, strip.data(), want) < want) return false;
    place_chunk(image, strip, image.row_bytes(), 0, y, image.width, rows);
  }
  return true;
}

// Only the first sample of each pixel, the gray value, is inverted; alpha is left alone. For
// example, an 8-bit 0 becomes 255, and a 16-bit 1000 becomes 64535.
void invert_gray(Image& image) {
  const unsigned channels = channel_count(image.layout);
  const std::size_t sample = bytes_per_sample(image.layout);
  for (std::size_t i = 0; i < image.pixel_count(); ++i) {
    std::uint8_t* p = image.pixels.data() + i * channels * sample;
    if (sample == 1) {
      p[0] = static_cast<std::uint8_t>(255 - p[0]);
    } else {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      put_u16(p, static_cast<std::uint16_t>(65535 - v));
    }
  }
}

Decoded read_direct(TIFF* tif, const TiffShape& shape, PixelLayout layout, const TiffSource& src) {
  auto image = allocate_image(ImageFormat::Tiff, shape.width, shape.height, layout);
  if (!image) return image;
  // Tiled and striped files need different readers, and both fill the same preallocated image.
  const bool ok = TIFFIsTiled(tif) ? read_tiles(tif, *image) : read_strips(tif, *image);
  if (!ok) return Err{tiff_error(src, "cannot read the image data")};
  // MinIsWhite stores 0 as white, so the values are flipped to black-is-zero like every other gray
  // image.
  if (shape.photometric == PHOTOMETRIC_MINISWHITE) invert_gray(*image);
  return image;
}

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Splits each packed value with libtiff's TIFFGetR/G/B/A macros. Gray keeps red, which equals
// green and blue for gray pixels from the RGBA reader; gray+alpha adds alpha; RGB drops alpha;
// RGBA keeps all four.
void convert_band(const std::vector<std::uint32_t>& band, Image& image, std::uint32_t y0, std::uint32_t rows) {
  const unsigned channels = channel_count(image.layout);
  for (std::size_t i = 0; i < std::size_t{rows} * image.width; ++i) {
    const std::uint32_t p = band[i];
    // Band pixel i lies i pixels after the start of row y0, because both the band and the image
    // are width pixels per row with no padding.
    std::uint8_t* dst = image.pixels.data() + (std::size_t{y0} * image.width + i) * channels;
    const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                                  static_cast<std::uint8_t>(TIFFGetB(p)), static_cast<std::uint8_t>(TIFFGetA(p))};
    if (channels <= 2) {
      dst[0] = rgba[0];
      if (channels == 2) dst[1] = rgba[3];
    } else {
      std::memcpy(dst, rgba, channels);
    }
  }
}

Decoded read_through_rgba(TIFF* tif, const TiffShape& shape, const TiffSource& src) {
  char message[1024] = {};
  TIFFRGBAImage state{};
  // TIFFRGBAImageOK rejects layouts the RGBA reader cannot handle, and Begin can still fail after
  // it; either one may leave its reason in message.
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&state, tif, 0, message))
    return Err{ImageLoadError::decoding(ImageFormat::Tiff, message[0] ? message : "unsupported TIFF layout")};
  // From here on, every return ends the RGBA state through TIFFRGBAImageEnd.
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(&state);
  const bool gray = shape.photometric == PHOTOMETRIC_MINISBLACK || shape.photometric == PHOTOMETRIC_MINISWHITE;
  // A nonzero state.alpha means libtiff found an alpha sample, so the output keeps an alpha
  // channel.
  const bool alpha = state.alpha != 0;
  const PixelLayout layout = gray ? (alpha ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8)
                                  : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  auto image = allocate_image(ImageFormat::Tiff, shape.width, shape.height, layout);
  if (!image) return image;
  // The band buffer holds at least one row of 4-byte pixels, so that row is checked against the
  // decoded limit too.
  if (!within_decoded_limit(shape.width, 1, 4)) return Err{ImageLoadError::memory_limit()};
  // Asking for the file's own orientation makes libtiff hand out the rows as stored: its
  // flips work band by band and know no quarter turns, so orienting is left to
  // apply_orientation, as for directly read files.
  state.req_orientation = state.orientation;
  // Rows per band keep one band near kBandBytes, with at least 1 row, so a very wide image still
  // gets one-row bands above that size.
  const std::uint32_t band_rows =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kBandBytes / (std::uint64_t{shape.width} * 4)));
  // The buffer is sized for the tallest band actually needed, so a short image does not allocate a
  // full band.
  std::vector<std::uint32_t> band(std::size_t{shape.width} * std::min(band_rows, shape.height));
  for (std::uint32_t y = 0; y < shape.height; y += band_rows) {
    const std::uint32_t rows = std::min(band_rows, shape.height - y);
    // row_offset sets where TIFFRGBAImageGet starts, so each call fills the next `rows` rows.
    state.row_offset = static_cast<int>(y);
    state.col_offset = 0;
    if (!TIFFRGBAImageGet(&state, band.data(), shape.width, rows))
      return Err{tiff_error(src, "cannot read the image data")};
    convert_band(band, *image, y, rows);
  }
  return image;
}

// Where the stored pixel (x, y) of a w x h image goes when shown as its Orientation tag
// says (TIFF 6.0: which visual side row 0 and column 0 lie on). 5 to 8 turn the image a
// quarter, so the shown image is h x w.
struct OrientedPosition {
  std::uint16_t orientation;
  std::uint32_t w, h;
  // For example, RIGHTTOP on a 4 x 3 image sends stored (0, 0) to (2, 0) of the 3-wide shown
  // image.
  std::pair<std::uint32_t, std::uint32_t> operator()(std::uint32_t x, std::uint32_t y) const {
    switch (orientation) {
      case ORIENTATION_TOPRIGHT: return {w - 1 - x, y};
      case ORIENTATION_BOTRIGHT: return {w - 1 - x, h - 1 - y};
      case ORIENTATION_BOTLEFT: return {x, h - 1 - y};
      case ORIENTATION_LEFTTOP: return {y, x};
      case ORIENTATION_RIGHTTOP: return {h - 1 - y, x};
      case ORIENTATION_RIGHTBOT: return {h - 1 - y, w - 1 - x};
      case ORIENTATION_LEFTBOT: return {y, w - 1 - x};
      default: return {x, y};
    }
  }
};

// The image as shown, for an orientation other than the default top-left; a value outside
// 1 to 8 is taken as top-left.
Image apply_orientation(Image stored, std::uint16_t orientation) {
  // Orientation values 0 and 1, and any value from 9 up, return the image untouched.
  if (orientation <= ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) return stored;
  // Orientations 5 to 8 swap the width and the height.
  const bool turned = orientation >= ORIENTATION_LEFTTOP;
  Image shown = Image::blank(turned ? stored.height : stored.width, turned ? stored.width : stored.height, stored.layout);
  const OrientedPosition position{orientation, stored.width, stored.height};
  const std::size_t bpp = bytes_per_pixel(stored.layout);
  const std::uint8_t* src = stored.pixels.data();
  for (std::uint32_t y = 0; y < stored.height; ++y) {
    // The stored pixels are walked once in order, and only the destination index depends on the
    // orientation.
    for (std::uint32_t x = 0; x < stored.width; ++x, src += bpp) {
      const auto [sx, sy] = position(x, y);
      std::memcpy(shown.pixels.data() + (std::size_t{sy} * shown.width + sx) * bpp, src, bpp);
    }
  }
  return shown;
}

Decoded read_oriented(TIFF* tif, const TiffShape& shape, const TiffSource& src) {
  auto image = [&]() -> Decoded {
    if (auto layout = direct_layout(shape)) return read_direct(tif, shape, *layout, src);
    return read_through_rgba(tif, shape, src);
  }();
  // A failed read is returned as it is, before any orienting.
  if (!image) return image;
  return apply_orientation(std::move(image).value(), shape.orientation);
}

}  // namespace

// Declaration order destroys tif first, then options, then src, so the handler and the source
// outlive every libtiff call.
Decoded decode_tiff(Bytes data) {
  TiffSource src{data, 0, {}};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibraryAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &src);
  // "memory" serves only as the file name in libtiff's messages.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &src, read_proc, write_proc, seek_proc,
                                                          close_proc, size_proc, map_proc, unmap_proc, options.get()));
  if (!tif) return Err{tiff_error(src, "invalid TIFF data")};
  TiffShape shape;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &shape.width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &shape.height))
    return Err{tiff_error(src, "missing image size")};
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &shape.samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &shape.bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &shape.planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &shape.sample_format);
  // Without a Photometric tag, three or more samples are taken as RGB and fewer as black-is-zero
  // gray.
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &shape.photometric))
    shape.photometric = shape.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // The pixel count is checked against the decoded limit before any pixel buffer or library
  // decoding state is set up.
  if (!within_decoded_limit(shape.width, shape.height, 1)) return Err{ImageLoadError::memory_limit()};
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &shape.orientation);
  return read_oriented(tif.get(), shape, src);
}

}  // namespace solvane::protocol::image_formats
