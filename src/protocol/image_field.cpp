/*
 * Binary image fields pass straight through SharedImage's own codec hooks. The JSON form encodes
 * the image as a QOI file and writes it as an array of byte values. Reading JSON takes a byte
 * sequence and decodes it as QOI, failing the reader with the decoder's message.
 */
#include "protocol/image_field.hpp"

#include "protocol/qoi.hpp"

namespace solvane::protocol {

void image_field_to_binary(const SharedImage& image, codec::BinaryWriter& w) { SharedImage::write_binary(w, image); }

bool image_field_from_binary(codec::BinaryReader& r, SharedImage& image) { return SharedImage::read_binary(r, image); }

void image_field_to_json(const SharedImage& image, codec::JsonWriter& w) {
  auto qoi = qoi_encode(image.image());
  if (!qoi) {
    // Nothing of the message may be sent; the caller sees the reason once it finishes.
    w.fail(std::move(qoi).error());
    w.null();
    return;
  }
  w.begin_array();
  // One JSON number per byte, each from 0 to 255.
  for (std::uint8_t b : *qoi) w.u64(b);
  w.end_array();
}

bool image_field_from_json(codec::JsonReader& r, SharedImage& image) {
  codec::Bytes bytes;
  if (!codec::read_json(r, bytes)) return false;
  auto decoded = qoi_decode(bytes);
  if (!decoded) return r.fail("invalid QOI image: " + std::move(decoded).error());
  image = SharedImage(std::move(decoded).value());
  return true;
}

}  // namespace solvane::protocol
