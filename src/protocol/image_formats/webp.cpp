// WebP through libwebp: still images keep RGB or RGBA as the file has it; animations
// give their first frame as RGBA.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "protocol/image_formats/decoders.hpp"

namespace solvane::protocol::image_formats {
namespace {

// Decodes WebP from memory: decode_webp asks WebPGetFeatures for size, alpha and animation. A
// still image is decoded straight into an allocated RGB or RGBA buffer at the image's row stride.
// An animated file goes to decode_first_frame, which runs the animation decoder single-threaded in
// RGBA and copies the first composed canvas. status_text turns a failing feature probe's status
// into the error text. Allocation comes before decoding, so a size over the decoded limit fails
// without running the codec.
const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "invalid WebP data";
  }
}

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

Decoded decode_first_frame(Bytes data, const WebPBitstreamFeatures& features) {
  auto image = allocate_image(ImageFormat::WebP, features.width, features.height, PixelLayout::Rgba8);
  if (!image) return image;
  WebPData webp{data.data(), data.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Err{ImageLoadError::decoding(ImageFormat::WebP, "library mismatch")};
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&webp, &options));
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info))
    return Err{ImageLoadError::decoding(ImageFormat::WebP, "invalid animated WebP data")};
  // The copy below takes exactly the pixel buffer's size from the frame, so the canvas must match
  // the size the features reported.
  if (info.canvas_width != image->width || info.canvas_height != image->height)
    return Err{ImageLoadError::decoding(ImageFormat::WebP, "inconsistent canvas size")};
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  // GetNext yields the canvas with the first frame drawn on it.
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame)
    return Err{ImageLoadError::decoding(ImageFormat::WebP, "cannot decode the first frame")};
  std::memcpy(image->pixels.data(), frame, image->pixels.size());
  return image;
}

}  // namespace

Decoded decode_webp(Bytes data) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return Err{ImageLoadError::decoding(ImageFormat::WebP, status_text(status))};
  if (features.has_animation) return decode_first_frame(data, features);
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  auto image = allocate_image(ImageFormat::WebP, features.width, features.height, layout);
  if (!image) return image;
  // The decoder writes each row at this stride and fails if the rows do not fit into the given
  // buffer.
  const int stride = static_cast<int>(image->row_bytes());
  const std::uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(data.data(), data.size(), image->pixels.data(), image->pixels.size(), stride)
          : WebPDecodeRGBInto(data.data(), data.size(), image->pixels.data(), image->pixels.size(), stride);
  if (!done) return Err{ImageLoadError::decoding(ImageFormat::WebP, "invalid or truncated WebP data")};
  return image;
}

}  // namespace solvane::protocol::image_formats
