/*
 * Implements the sample record export, sample ids and display texts declared for evaluation
 * samples. write_eval_sample_json hands the record to the reflection-driven JSON encoder.
 * new_sample_id fills a UUID's bytes from a random source and stamps the version and variant bits.
 * append_display_f32 writes a float in positional form from its shortest decimal digits, and
 * grade_repr uses it for the value.
 */
#include "job/eval_record.hpp"

#include <cmath>
#include <random>

#include "codec/float_format.hpp"
#include "codec/json_writer.hpp"
#include "runtime/kernel_random.hpp"

namespace solvane::job {
namespace {

// Fills `out` from the kernel's random source; should that ever be unavailable, from the
// library's non-deterministic source instead.
void fill_random(std::span<std::uint8_t> out) {
  // The library source is used only when fill_from_kernel reports failure.
  if (runtime::fill_from_kernel(out)) return;
  std::random_device device;
  // Each draw yields an unsigned int, and only its low 8 bits are kept per byte.
  for (auto& byte : out) byte = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string write_eval_sample_json(const EvalSampleRecord& record) {
  std::string out;
  out.reserve(128);
  (void)codec::encode_json(record, out);
  return out;
}

std::string new_sample_id() {
  codec::Uuid id;
  fill_random(id.bytes);
  // Clears the high nibble of byte 6 and sets it to 4.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits of byte 8 to binary 10.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id.to_string();
}

void append_display_f32(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // The sign is written before inf and also for negative zero, so -0.0 prints as "-0".
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // d holds the significant digits and d.point, the position of the decimal point relative to
  // them. 0.05 has digits "5" and point -1, giving "0.05". 12.5 has "125" and point 2, giving
  // "12.5". 1e20 has "1" and point 21, giving "1" followed by 20 zeros.
  const codec::ShortestDecimal d = codec::shortest_decimal(std::fabs(value));
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  } else if (d.point < d.count) {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += digits;
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
  }
}

std::string grade_repr(const Grade& grade) {
  std::string out = "Grade(value=";
  append_display_f32(out, grade.value);
  out += ", grader_key='" + grade.grader_key + "', ";
  out += grade.reasoning ? "reasoning='" + *grade.reasoning + "'" : std::string("reasoning=None");
  out += ")";
  return out;
}

std::string eval_sample_repr(const std::string& id, const std::string& dataset_key, std::size_t grades_count) {
  return "EvalSample(id='" + id + "', dataset_key='" + dataset_key + "', grades_count=" +
         std::to_string(grades_count) + ")";
}

}  // namespace solvane::job
