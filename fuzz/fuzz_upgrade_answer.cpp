// The capture of the upgrade's answer, which reads whatever the service sends: whichever way
// the bytes are split into reads, it keeps the same refusal, within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connection/upgrade_answer_capture.hpp"

using solvane::connection::UpgradeAnswerCapture;

namespace {

UpgradeAnswerCapture capture_in_reads_of(std::string_view answer, std::size_t piece) {
  UpgradeAnswerCapture capture;
  for (std::size_t at = 0; at < answer.size(); at += piece) capture.add(answer.substr(at, piece));
  capture.end();
  return capture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the reads.
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = capture_in_reads_of(answer, answer.size() + 1).refusal();
  const auto split = capture_in_reads_of(answer, piece).refusal();
  if (whole != split) std::abort();
  if (whole && whole->body && whole->body->size() > UpgradeAnswerCapture::kMaxBodyBytes) std::abort();
  return 0;
}
