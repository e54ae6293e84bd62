// Masking keys for the frames we send. RFC 6455 section 5.3 asks for a fresh key per frame
// that the application cannot predict, from a strong source of entropy; the keys come from
// the kernel's generator, fetched a block at a time so that a frame rarely pays for the call.
// Not from OpenSSL's: a thread's first draw there takes a lock of the generator's shared state,
// and a child forked while another thread of the parent (one opening a session, say) held it
// would wait on it for good as its own first session sent its first frame. The kernel's
// generator has no lock in this process to inherit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace solvane::connection {

using MaskKey = std::array<std::uint8_t, 4>;

class MaskKeys {
 public:
  // The next key, never all zero (that would leave the payload as it is); nothing when the
  // generator fails.
  std::optional<MaskKey> next();

 private:
  static constexpr std::size_t kBlockBytes = 1024;

  std::array<std::uint8_t, kBlockBytes> block_{};
  std::size_t used_ = kBlockBytes;
};

}  // namespace solvane::connection
