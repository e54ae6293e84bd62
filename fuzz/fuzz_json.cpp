// JSON reading: the generic value reader, and the typed readers of what the client reads
// from the service or from callers (replies, service events, thread documents). Every
// error's display text must be valid UTF-8, whatever bytes the input held: it reaches
// Python strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/utf8.hpp"
#include "protocol/envelopes.hpp"
#include "protocol/events.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"

using namespace solvane;

namespace {

template <class R>
void check_text(const R& result) {
  if (!result.ok() && !codec::is_valid_utf8(result.error().display())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = codec::parse_json_value(text); v.ok()) {
    // What the writer prints must read back as the same value.
    auto again = codec::parse_json_value(v->to_compact());
    if (!again.ok() || !(*again == *v)) std::abort();
    auto pretty = codec::parse_json_value(v->to_pretty());
    if (!pretty.ok() || !(*pretty == *v)) std::abort();
  }
  check_text(codec::parse_json_value(text));
  check_text(protocol::decode_server_message_json(text));
  check_text(protocol::decode_response_json(text));
  check_text(protocol::read_string_thread_document(text));
  {
    codec::JsonReader reader(text);
    check_text(protocol::decode_sse_json(reader));
  }
  return 0;
}
