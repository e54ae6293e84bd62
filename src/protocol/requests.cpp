/*
 * Formats the number lists of debug texts, writes the debug texts that change or shorten fields,
 * and sorts loss arguments. Request encoding and the image checks are forwarded to the generic
 * codec and image-check helpers. Floats print as NaN, inf, -inf or fixed-point with three
 * decimals.
 */
#include "protocol/requests.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/image_check.hpp"

namespace solvane::protocol {
namespace {

void append_number(std::string& out, std::uint32_t v) { out += std::to_string(v); }

void append_number(std::string& out, float v) {
  // NaN and the infinities are handled before formatting so they always read NaN, inf and -inf.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation of the exact value, rounded to three digits; a float widens to
  // double without loss, and a f32 has at most 39 digits before the point.
  char buf[64];
  // Even the largest float, with sign, point and three decimals, fits in the 64 bytes, so n is the
  // full length written.
  const int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// Lists longer than this show only their head and tail.
constexpr std::size_t kMaxShown = 10;
constexpr std::size_t kShownEachEnd = 5;

template <class N>
std::string format_numbers(std::span<const N> numbers) {
  std::string out = "[";
  auto join = [&](std::span<const N> part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i) out += ", ";
      append_number(out, part[i]);
    }
  };
  // Example: twelve numbers print as the first five, ", ..., " and the last five; exactly ten
  // print in full.
  if (numbers.size() <= kMaxShown) {
    join(numbers);
  } else {
    join(numbers.first(kShownEachEnd));
    out += ", ..., ";
    join(numbers.last(kShownEachEnd));
  }
  out += "]";
  return out;
}

}  // namespace

std::string format_number_list(std::span<const float> numbers) { return format_numbers(numbers); }
std::string format_number_list(std::span<const std::uint32_t> numbers) { return format_numbers(numbers); }

void Spawn::write_debug(codec::DebugWriter& w, const Spawn& v) {
  // The copy is redacted, so the caller's request keeps its key. An absent key stays absent
  // instead of showing as redacted.
  Spawn shown = v;
  if (shown.api_key) shown.api_key = "<redacted>";
  codec::detail::write_debug_fields(w, shown, kName);
}

void FloatArray::write_debug(codec::DebugWriter& w, const FloatArray& v) {
  w.raw("FloatArray(" + format_number_list(v.data) + ")");
}

void IntArray::write_debug(codec::DebugWriter& w, const IntArray& v) {
  w.raw("IntArray(" + format_number_list(v.data) + ")");
}

LossArgs sorted_loss_args(std::vector<std::pair<std::string, LossArg>> args) {
  // Stable, so that among repeated names the last one given stays last and wins below.
  std::stable_sort(args.begin(), args.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  LossArgs out;
  out.entries.reserve(args.size());
  for (auto& [name, arg] : args) out.set(std::move(name), std::move(arg));
  return out;
}

std::optional<std::string> encode_request_binary(const Request& request, codec::Bytes& out) {
  return codec::encode_binary(request, out);
}

std::optional<std::string> encode_request_json(const Request& request, std::string& out) {
  return codec::encode_json(request, out);
}

std::optional<std::string> unencodable_request_reason(const Request& request) {
  return first_unencodable_image(request);
}

std::size_t request_image_bytes(const Request& request) { return image_pixel_bytes(request); }

Result<void, CodecError> encode_request_check(const Request& request, WireFormat format) {
  // The image reason is wrapped with the wire format, so the error names the encoding that would
  // fail.
  if (auto reason = unencodable_request_reason(request)) return Err{CodecError::encoding(format, std::move(*reason))};
  return {};
}

}  // namespace solvane::protocol
