// Image fields: every protocol field that holds a decoded image travels as the bytes of
// a QOI file, length-prefixed in the binary form and as an array of byte values in JSON.
// SharedImage carries these renderings as its own codec hooks; the functions below name
// them for callers that write or read one field by hand.
#pragma once

#include "codec/binary.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

// Writing records the reason on the writer (failing the whole message) for an image QOI
// cannot carry: anything but 8-bit RGB or RGBA, no pixels, or too many.
inline void image_field_to_binary(const SharedImage& image, codec::BinaryWriter& w) {
  SharedImage::write_binary(w, image);
}
inline void image_field_to_json(const SharedImage& image, codec::JsonWriter& w) { SharedImage::write_json(w, image); }
// Reading decodes the bytes as QOI whatever they hold and fails for anything that is not
// a valid QOI image within the decoded-size limit.
inline bool image_field_from_binary(codec::BinaryReader& r, SharedImage& image) {
  return SharedImage::read_binary(r, image);
}
inline bool image_field_from_json(codec::JsonReader& r, SharedImage& image) { return SharedImage::read_json(r, image); }

}  // namespace solvane::protocol
