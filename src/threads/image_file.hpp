// Reading a local image file that a thread fragment names. Reading files the caller names is
// the feature; what is refused is anything that is not a plain file (a FIFO or a device could
// block for ever or never end) and files beyond the size the image decoders accept anyway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"

namespace solvane::threads {

// The whole content of the regular file at `path` (relative paths from the current
// directory). Errors: the system's text and " (os error N)"; "not a regular file"; "file is
// larger than N bytes".
Result<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path,
                                                               std::uint64_t max_bytes = protocol::kMaxDecodedBytes);

}  // namespace solvane::threads
