// Moving images in and out of threads: reading an image file or a base64 data URL into
// a SharedImage, and turning fragments back into content parts with PNG data URLs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"
#include "protocol/image_decode.hpp"
#include "protocol/turns.hpp"

namespace solvane::protocol {

// The whole content of a local image file (relative paths from the current directory). Only
// regular files are read (a FIFO or a device could block for ever or never end), and none
// beyond `max_bytes`; a path holding a NUL byte opens nothing. Errors (all Io): the system's
// text and " (os error N)", "path contains a NUL byte", "not a regular file", "file is larger
// than N bytes".
Result<std::vector<std::uint8_t>, ImageLoadError> read_image_file(const std::string& path,
                                                                  std::uint64_t max_bytes = kMaxDecodedBytes);
// Reads a local image file as above and decodes it.
Result<SharedImage, ImageLoadError> load_image_file(const std::string& path);

// Decodes the base64 payload of a data URL: the text between the first comma and the
// second one (or the end). The media type before the first comma is not looked at.
Result<SharedImage, ImageLoadError> image_from_data_url(std::string_view url);

// "data:image/png;base64," and the base64 text of the image as PNG. Fails only for
// images PNG cannot hold (floating-point samples) or without pixels.
Result<std::string, std::string> image_to_png_data_url(const SharedImage& image);

// The content part of a fragment: exactly two entries, "type" and either "text" or "url".
using ContentPart = std::map<std::string, std::string>;
ContentPart text_content_part(std::string text);
Result<ContentPart, std::string> image_content_part(const SharedImage& image);
// {"type": "text", "text": t} or {"type": "image", "url": the PNG data URL}; fails only
// for an image PNG cannot hold (a floating-point image read from an OpenEXR or Radiance
// file), so that the caller reports an error instead of the process ending.
Result<ContentPart, std::string> fragment_to_content_part(const TurnContentFragment& fragment);

}  // namespace solvane::protocol
