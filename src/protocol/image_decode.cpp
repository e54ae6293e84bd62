/*
 * Identifies an image's format from its leading bytes and hands the bytes to that format's
 * decoder, returning either an Image or an ImageLoadError. sniff_image_format tests signatures in
 * a fixed order, and decode_image dispatches on the result, refusing AVIF and PCX as unsupported.
 * Factory functions build each error with a fixed kind and message, and the message text is passed
 * through utf8_lossy. The shared helpers let a decoder allocate an image only after its size
 * passes the decoded-byte limit.
 */
#include "protocol/image_decode.hpp"

#include "codec/utf8.hpp"

#include "protocol/image_formats/decoders.hpp"
#include "protocol/qoi.hpp"

namespace solvane::protocol {

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Qoi: return "Qoi";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Pcx: return "Pcx";
  }
  return "Unknown";
}

ImageLoadError::ImageLoadError(Kind kind, std::string_view text) : kind_(kind), text_(codec::utf8_lossy(text)) {}

ImageLoadError ImageLoadError::decoding(std::optional<ImageFormat> format, std::string_view message) {
  std::string text = "Format error decoding ";
  // An absent format prints as `Unknown` in backticks, while a known one prints bare, as in
  // "Format error decoding Png: ...".
  text += format ? std::string(format_name(*format)) : std::string("`Unknown`");
  text += ": ";
  text += message;
  return {Kind::Decoding, std::move(text)};
}

ImageLoadError ImageLoadError::unsupported_format(ImageFormat format) {
  return {Kind::Unsupported, "The image format " + std::string(format_name(format)) + " is not supported"};
}

ImageLoadError ImageLoadError::unsupported_feature(ImageFormat format, std::string_view feature) {
  return {Kind::Unsupported,
          "The decoder for " + std::string(format_name(format)) + " does not support the format feature " +
              std::string(feature)};
}

ImageLoadError ImageLoadError::memory_limit() { return {Kind::Limits, "Memory limit exceeded"}; }

ImageLoadError ImageLoadError::unknown_format() {
  return {Kind::UnknownFormat, "The image format could not be determined"};
}

ImageLoadError ImageLoadError::io(std::string text) { return {Kind::Io, text}; }

namespace {

using image_formats::Bytes;
using image_formats::starts_with;

bool is_avif(Bytes d) {
  // The bytes at offset 4 must be "ftyp", and the 4 bytes at offset 8 must be either "avif" or
  // "avis".
  if (d.size() < 12 || std::memcmp(d.data() + 4, "ftyp", 4) != 0) return false;
  return std::memcmp(d.data() + 8, "avif", 4) == 0 || std::memcmp(d.data() + 8, "avis", 4) == 0;
}

bool is_pcx(Bytes d) {
  // Manufacturer 0x0A, a known version, run-length encoding, a plausible sample depth.
  if (d.size() < 4 || d[0] != 0x0A || d[2] != 1) return false;
  // Version byte 1 is rejected; versions 0 and 2 to 5 pass.
  const bool version = d[1] == 0 || (d[1] >= 2 && d[1] <= 5);
  const bool depth = d[3] == 1 || d[3] == 2 || d[3] == 4 || d[3] == 8;
  return version && depth;
}

// Any 'P' followed by a digit from 1 to 7 matches, which is a loose test.
bool is_pnm(Bytes d) { return d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7'; }

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> d) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  // Explicit lengths keep the embedded NUL bytes; a string_view built from a bare literal would
  // stop at the first NUL.
  static constexpr std::string_view kIco("\0\0\1\0", 4);
  static constexpr std::string_view kTiffLe("II*\0", 4), kTiffBe("MM\0*", 4);
  static constexpr std::string_view kBigTiffLe("II+\0", 4), kBigTiffBe("MM\0+", 4);
  // Exact signatures are tried first, and the looser PNM, AVIF and PCX tests come last, so they
  // only see bytes that no exact signature claimed.
  if (starts_with(d, kPng)) return ImageFormat::Png;
  if (starts_with(d, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(d, "GIF87a") || starts_with(d, "GIF89a")) return ImageFormat::Gif;
  if (d.size() >= 12 && starts_with(d, "RIFF") && std::memcmp(d.data() + 8, "WEBP", 4) == 0) return ImageFormat::WebP;
  if (starts_with(d, kTiffLe) || starts_with(d, kTiffBe) || starts_with(d, kBigTiffLe) || starts_with(d, kBigTiffBe))
    return ImageFormat::Tiff;
  if (starts_with(d, "DDS ")) return ImageFormat::Dds;
  if (starts_with(d, "BM")) return ImageFormat::Bmp;
  if (starts_with(d, kIco)) return ImageFormat::Ico;
  if (starts_with(d, "#?RADIANCE") || starts_with(d, "#?RGBE")) return ImageFormat::Hdr;
  if (starts_with(d, "\x76\x2F\x31\x01")) return ImageFormat::OpenExr;
  if (starts_with(d, "qoif")) return ImageFormat::Qoi;
  if (starts_with(d, "farbfeld")) return ImageFormat::Farbfeld;
  if (is_pnm(d)) return ImageFormat::Pnm;
  if (is_avif(d)) return ImageFormat::Avif;
  if (is_pcx(d)) return ImageFormat::Pcx;
  return std::nullopt;
}

namespace image_formats {

std::string printable_file_text(std::string_view raw) {
  std::string text(raw);
  // Whether char is signed or unsigned, bytes from 0x80 upward fail one of the two tests and
  // become '?'.
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

Result<Image, ImageLoadError> allocate_image(ImageFormat format, std::uint64_t width, std::uint64_t height,
                                             PixelLayout layout) {
  // Zero size is checked before the limit, so it is reported as a decoding error and not as a
  // memory-limit error.
  if (width == 0 || height == 0) return Err{ImageLoadError::decoding(format, "image has zero width or height")};
  if (!within_decoded_limit(width, height, bytes_per_pixel(layout))) return Err{ImageLoadError::memory_limit()};
  // The casts cannot lose bits, because within_decoded_limit has already refused any side above 32
  // bits.
  return Image::blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), layout);
}

Decoded decode_qoi(Bytes data) {
  // Input shorter than the header skips this pre-check and goes straight to qoi_decode.
  if (data.size() >= kQoiHeaderSize) {
    const std::uint64_t w = be32(data.data() + 4), h = be32(data.data() + 8);
    const unsigned channels = data[12];
    // Oversized QOI headers report a memory-limit error here. Only headers with 3 or 4 channels
    // and at most kQoiMaxPixels pixels are tested this way; any other header is left for
    // qoi_decode to reject.
    if ((channels == 3 || channels == 4) && w * h <= kQoiMaxPixels && !within_decoded_limit(w, h, channels))
      return Err{ImageLoadError::memory_limit()};
  }
  auto image = qoi_decode(data);
  if (!image) return Err{ImageLoadError::decoding(ImageFormat::Qoi, image.error())};
  return std::move(image).value();
}

}  // namespace image_formats

Result<Image, ImageLoadError> decode_image(std::span<const std::uint8_t> bytes) {
  using namespace image_formats;
  const auto format = sniff_image_format(bytes);
  // No signature matched, so this is reported as an unknown format and not as a decoding error.
  if (!format) return Err{ImageLoadError::unknown_format()};
  switch (*format) {
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Gif: return decode_gif(bytes);
    case ImageFormat::WebP: return decode_webp(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::Dds: return decode_dds(bytes);
    case ImageFormat::Bmp: return decode_bmp(bytes);
    case ImageFormat::Ico: return decode_ico(bytes);
    case ImageFormat::Hdr: return decode_hdr(bytes);
    case ImageFormat::OpenExr: return decode_exr(bytes);
    case ImageFormat::Qoi: return decode_qoi(bytes);
    case ImageFormat::Pnm: return decode_pnm(bytes);
    case ImageFormat::Farbfeld: return decode_farbfeld(bytes);
    case ImageFormat::Avif:
    // These formats are recognised by the sniffer but have no decoder here, so they are refused by
    // name.
    case ImageFormat::Pcx: return Err{ImageLoadError::unsupported_format(*format)};
  }
  // Reached only for a value outside the listed enumerators.
  return Err{ImageLoadError::unknown_format()};
}

}  // namespace solvane::protocol
