// Binary decoding of everything the client reads from the service.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/binary.hpp"
#include "protocol/envelopes.hpp"
#include "protocol/events.hpp"
#include "protocol/responses.hpp"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)protocol::decode_server_message_binary(bytes);
  (void)protocol::decode_response_binary(bytes);
  {
    codec::BinaryReader reader(bytes);
    (void)protocol::decode_sse_binary(reader);
  }
  return 0;
}
