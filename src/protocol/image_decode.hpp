// Decoding image files of every format the client accepts from threads, the format
// being recognised from the leading bytes only (never from a name or a media type).
// Every decoder bounds its pixel buffer by kMaxDecodedBytes before allocating it and
// treats its input as hostile: truncated or malformed data is an error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/result.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, OpenExr, Qoi, Pnm, Farbfeld, Avif, Pcx };

// The format's name as error texts show it ("Png", "OpenExr", ...).
std::string_view format_name(ImageFormat format);

// The format whose signature starts `bytes`, if any.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The error of the image readers; its display text is what callers show.
class ImageLoadError {
 public:
  enum class Kind { Decoding, Unsupported, Limits, UnknownFormat, Io };

  // "Format error decoding <format>: <message>"; without a format, "`Unknown`" stands in.
  static ImageLoadError decoding(std::optional<ImageFormat> format, std::string_view message);
  static ImageLoadError unsupported_format(ImageFormat format);
  static ImageLoadError unsupported_feature(ImageFormat format, std::string_view feature);
  static ImageLoadError memory_limit();
  static ImageLoadError unknown_format();
  static ImageLoadError io(std::string text);

  Kind kind() const { return kind_; }
  const std::string& display_text() const { return text_; }

 private:
  // Decoder libraries and the operating system put bytes of their own into these texts (a
  // channel name, a tag's value, a message in the local code page); whatever came in, the
  // display text is valid UTF-8, so it always becomes a Python string.
  ImageLoadError(Kind kind, std::string_view text);
  Kind kind_;
  std::string text_;
};

// Decodes one image file held in memory, keeping the pixel layout the file has.
Result<Image, ImageLoadError> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace solvane::protocol
