// URL parsing and model-path normalisation of caller-given paths and addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/url.hpp"
#include "model/model_path.hpp"
#include "model/providers.hpp"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = codec::parse_url(text)) {
    // A serialised URL parses to itself.
    std::string href = url->href();
    auto again = codec::parse_url(href);
    if (!again || again->href() != href) std::abort();
    if (url->query) (void)codec::parse_form_urlencoded(*url->query);
  }
  (void)model::normalise_model_path(text);
  (void)model::parse_provider_path(text);
  return 0;
}
