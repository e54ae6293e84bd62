// JPEG through libjpeg-turbo. Its errors arrive by longjmp (see png.cpp for the rules
// the setjmp function follows). A file cut short is an error here: the library would
// otherwise pad the missing rows with grey and call it a success.
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// Bounds the library's own working memory (whole-image coefficient buffers of
// progressive files); beyond it the decoder fails instead of allocating.
constexpr long kMaxWorkingMemory = 1024L * 1024 * 1024;

struct JpegContext {
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool over_limit = false;
  bool cmyk = false;
  Image image;
  std::vector<std::uint8_t> row;  // one CMYK scanline before conversion
};

void on_error(j_common_ptr cinfo) {
  auto* ctx = static_cast<JpegContext*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  std::longjmp(ctx->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // Running out of data is fatal; other warnings (a stray marker, say) are tolerated.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

void ignore_output(j_common_ptr) {}

bool size_image(jpeg_decompress_struct& cinfo, JpegContext& ctx) {
  PixelLayout layout = PixelLayout::Rgb8;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    layout = PixelLayout::Gray8;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    ctx.cmyk = true;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  auto image = allocate_image(ImageFormat::Jpeg, cinfo.image_width, cinfo.image_height, layout);
  if (!image) {
    ctx.over_limit = image.error().kind() == ImageLoadError::Kind::Limits;
    std::snprintf(ctx.message, sizeof ctx.message, "image has zero width or height");
    return false;
  }
  ctx.image = std::move(image).value();
  if (ctx.cmyk) ctx.row.resize(std::size_t{cinfo.image_width} * 4);
  return true;
}

// CMYK scanline to RGB. Adobe's files store the inks inverted, which is the common case.
void cmyk_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
    const unsigned k = inverted ? src[3] : 255u - src[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? src[c] : 255u - src[c];
      dst[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool run_jpeg_read(jpeg_decompress_struct& cinfo, Bytes data, JpegContext& ctx) {
  if (setjmp(ctx.jump)) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!size_image(cinfo, ctx)) return false;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != ctx.image.width || cinfo.output_height != ctx.image.height) return false;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dst = ctx.image.pixels.data() + std::size_t{cinfo.output_scanline} * ctx.image.row_bytes();
    JSAMPROW row = ctx.cmyk ? ctx.row.data() : dst;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    if (ctx.cmyk) cmyk_to_rgb(ctx.row.data(), dst, ctx.image.width, cinfo.saw_Adobe_marker);
  }
  return true;
}

}  // namespace

Decoded decode_jpeg(Bytes data) {
  JpegContext ctx;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&ctx.errors);
  cinfo.client_data = &ctx;
  ctx.errors.error_exit = on_error;
  ctx.errors.emit_message = on_message;
  ctx.errors.output_message = ignore_output;
  const bool ok = run_jpeg_read(cinfo, data, ctx);
  jpeg_destroy_decompress(&cinfo);
  if (ctx.over_limit) return Err{ImageLoadError::memory_limit()};
  if (!ok) return Err{ImageLoadError::decoding(ImageFormat::Jpeg, ctx.message[0] ? ctx.message : "invalid JPEG data")};
  return std::move(ctx.image);
}

}  // namespace solvane::protocol::image_formats
