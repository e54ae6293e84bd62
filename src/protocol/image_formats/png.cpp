// PNG through libpng. libpng reports errors by longjmp; every function that calls
// setjmp keeps only trivially destructible locals, and the buffers it fills live in a
// context owned by its caller, so a longjmp never skips a destructor.
#include <png.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "protocol/image_formats/decoders.hpp"
#include "protocol/png_encode.hpp"

namespace solvane::protocol {
namespace image_formats {
namespace {

struct PngReadContext {
  Bytes data;
  std::size_t pos = 0;
  std::string error;
  bool over_limit = false;
  Image image;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<std::string*>(png_get_error_ptr(png));
  if (ctx->empty()) *ctx = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng refuses images wider or taller than 1,000,000 pixels unless told otherwise; the
// decoded-size limit is the only bound we hold images to, so its own limits go up to what
// PNG itself allows.
void lift_size_limits(png_structp png) { png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX); }

// The decoded-size check from the header alone, before libpng sizes its row buffers (which
// it does for the file's full width, and clears, in png_read_update_info).
bool fits_decoded_limit(png_structp png, png_infop info) {
  const int color_type = png_get_color_type(png, info);
  std::uint64_t channels = (color_type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
  if ((color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS)) ++channels;
  const std::uint64_t sample_bytes = png_get_bit_depth(png, info) == 16 ? 2 : 1;
  return within_decoded_limit(png_get_image_width(png, info), png_get_image_height(png, info), channels * sample_bytes);
}

void read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* ctx = static_cast<PngReadContext*>(png_get_io_ptr(png));
  if (ctx->data.size() - ctx->pos < count) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, ctx->data.data() + ctx->pos, count);
  ctx->pos += count;
}

bool layout_of(int channels, int bit_depth, PixelLayout& out) {
  static constexpr PixelLayout k8[] = {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8,
                                       PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16,
                                        PixelLayout::Rgba16};
  if (channels < 1 || channels > 4 || (bit_depth != 8 && bit_depth != 16)) return false;
  out = bit_depth == 8 ? k8[channels - 1] : k16[channels - 1];
  return true;
}

// Asks libpng for 8-bit samples from palettes and low bit depths, an alpha channel
// from tRNS, and 16-bit samples in host order; everything else stays as the file has it.
void request_transforms(png_structp png, png_infop info) {
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

// Sizes the output from the transformed header. Nothing here can longjmp, so the
// temporaries it makes are destroyed normally.
bool size_image(png_structp png, png_infop info, PngReadContext& ctx) {
  PixelLayout layout;
  if (!layout_of(png_get_channels(png, info), png_get_bit_depth(png, info), layout)) {
    ctx.error = "unsupported PNG sample layout";
    return false;
  }
  auto image = allocate_image(ImageFormat::Png, png_get_image_width(png, info), png_get_image_height(png, info), layout);
  if (!image) {
    ctx.over_limit = image.error().kind() == ImageLoadError::Kind::Limits;
    ctx.error = "image has zero width or height";
    return false;
  }
  ctx.image = std::move(image).value();
  if (png_get_rowbytes(png, info) != ctx.image.row_bytes()) {
    ctx.error = "unexpected PNG row size";
    return false;
  }
  ctx.rows.resize(ctx.image.height);
  for (std::uint32_t y = 0; y < ctx.image.height; ++y) ctx.rows[y] = ctx.image.pixels.data() + y * ctx.image.row_bytes();
  return true;
}

bool run_png_read(png_structp png, png_infop info, PngReadContext& ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &ctx, read_from_memory);
  lift_size_limits(png);
  png_read_info(png, info);
  if (!fits_decoded_limit(png, info)) {
    ctx.over_limit = true;
    return false;
  }
  request_transforms(png, info);
  if (!size_image(png, info, ctx)) return false;
  png_read_image(png, ctx.rows.data());
  return true;
}

}  // namespace

Decoded decode_png(Bytes data) {
  PngReadContext ctx;
  ctx.data = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx.error, on_error, on_warning);
  if (!png) return Err{ImageLoadError::decoding(ImageFormat::Png, "cannot create PNG reader")};
  png_infop info = png_create_info_struct(png);
  const bool ok = info && run_png_read(png, info, ctx);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (ctx.over_limit) return Err{ImageLoadError::memory_limit()};
  if (!ok) return Err{ImageLoadError::decoding(ImageFormat::Png, ctx.error.empty() ? "invalid PNG data" : ctx.error)};
  return std::move(ctx.image);
}

}  // namespace image_formats

namespace {

struct PngWriteContext {
  std::vector<std::uint8_t> out;
  std::string error;
  std::vector<png_bytep> rows;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t count) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_io_ptr(png));
  ctx->out.insert(ctx->out.end(), data, data + count);
}

void flush_nothing(png_structp) {}

int png_color_type(PixelLayout layout) {
  switch (channel_count(layout)) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGBA;
  }
}

bool run_png_write(png_structp png, png_infop info, const Image& image, PngWriteContext& ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &ctx, write_to_memory, flush_nothing);
  image_formats::lift_size_limits(png);
  const int depth = bytes_per_sample(image.layout) == 2 ? 16 : 8;
  png_set_IHDR(png, info, image.width, image.height, depth, png_color_type(image.layout), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // PNG stores 16-bit samples most significant byte first.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_write_image(png, ctx.rows.data());
  png_write_end(png, nullptr);
  return true;
}

std::string check_png_encodable(const Image& image) {
  if (bytes_per_sample(image.layout) == 4)
    return "PNG cannot hold " + std::string(layout_name(image.layout)) + " images";
  if (image.pixel_count() == 0) return "PNG cannot hold an image without pixels";
  if (image.pixels.size() != image.pixel_count() * bytes_per_pixel(image.layout))
    return "image pixel buffer does not match its size";
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> png_encode(const Image& image) {
  if (std::string why = check_png_encodable(image); !why.empty()) return Err{std::move(why)};
  PngWriteContext ctx;
  ctx.rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    ctx.rows[y] = const_cast<png_bytep>(image.pixels.data() + y * image.row_bytes());  // libpng only reads rows
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx.error, image_formats::on_error,
                                            image_formats::on_warning);
  if (!png) return Err{std::string("cannot create PNG writer")};
  png_infop info = png_create_info_struct(png);
  const bool ok = info && run_png_write(png, info, image, ctx);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return Err{ctx.error.empty() ? std::string("PNG encoding failed") : ctx.error};
  return std::move(ctx.out);
}

}  // namespace solvane::protocol
