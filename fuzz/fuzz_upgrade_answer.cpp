// The capture of the upgrade's answer, which reads whatever the service sends: whichever way
// the bytes are split into reads, it keeps the same refusal, within its limits, and passes
// the same bytes on to the websocket library, the answer's own bytes without those of the
// interim answers before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/upgrade_answer_capture.hpp"

using solvane::connection::UpgradeAnswerCapture;

namespace {

struct Read {
  UpgradeAnswerCapture capture;
  std::string library;  // what the library read
};

Read read_in_pieces_of(std::string_view answer, std::size_t piece) {
  Read read;
  auto library_reads = [&read] {
    read.library.append(read.capture.for_library());
    read.capture.passed(read.capture.for_library().size());
  };
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    read.capture.add(answer.substr(at, piece));
    library_reads();
  }
  read.capture.end();
  library_reads();
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the reads.
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const Read whole = read_in_pieces_of(answer, answer.size() + 1);
  const Read split = read_in_pieces_of(answer, piece);
  const auto refusal = whole.capture.refusal();
  if (refusal != split.capture.refusal() || whole.library != split.library) std::abort();
  if (refusal && refusal->body && refusal->body->size() > UpgradeAnswerCapture::kMaxBodyBytes) std::abort();
  // The library reads a refusal not at all, anything else from its status line on.
  if (refusal ? !whole.library.empty() : !answer.ends_with(whole.library)) std::abort();
  return 0;
}
