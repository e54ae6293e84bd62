// Image fields: every protocol field that holds a decoded image travels as the bytes of
// a QOI file, length-prefixed in the binary form and as an array of byte values in JSON.
// Writing fails (and fails the whole message) for an image QOI cannot carry: anything
// but 8-bit RGB or RGBA, or no pixels, or too many. Reading decodes the QOI file
// whatever the bytes are, and fails for anything that is not a valid QOI image.
#pragma once

#include "codec/binary.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

void image_field_to_binary(const SharedImage& image, codec::BinaryWriter& w);
void image_field_to_json(const SharedImage& image, codec::JsonWriter& w);
bool image_field_from_binary(codec::BinaryReader& r, SharedImage& image);
bool image_field_from_json(codec::JsonReader& r, SharedImage& image);

}  // namespace solvane::protocol

namespace solvane::codec {

// SharedImage carries its own binary hooks; its JSON form is the image field's.
template <>
struct JsonWriteRules<protocol::SharedImage> {
  static void write(JsonWriter& w, const protocol::SharedImage& image) { protocol::image_field_to_json(image, w); }
};
template <>
struct JsonReadRules<protocol::SharedImage> {
  static bool read(JsonReader& r, protocol::SharedImage& image) { return protocol::image_field_from_json(r, image); }
};

}  // namespace solvane::codec
