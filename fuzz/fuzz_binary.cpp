// Binary decoding of everything the client reads from the service. Every error's display
// text must be valid UTF-8: it reaches Python strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/binary.hpp"
#include "codec/utf8.hpp"
#include "protocol/envelopes.hpp"
#include "protocol/events.hpp"
#include "protocol/responses.hpp"

using namespace solvane;

namespace {

template <class R>
void check_text(const R& result) {
  if (!result.ok() && !codec::is_valid_utf8(codec::display_text(result.error()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check_text(protocol::decode_server_message_binary(bytes));
  check_text(protocol::decode_response_binary(bytes));
  {
    codec::BinaryReader reader(bytes);
    check_text(protocol::decode_sse_binary(reader));
  }
  return 0;
}
