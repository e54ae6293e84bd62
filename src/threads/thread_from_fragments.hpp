// Building a string thread from turns of content parts ({"type": "text", "text": ...} or
// {"type": "image", "url": ...}), the form scripts and chat APIs use. Images come from data
// URLs and local files at once; web images are fetched by the caller (the only step that
// waits), so the builder stops and asks for each one in fragment order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"
#include "threads/thread_values.hpp"

namespace solvane::threads {

using ContentPartDict = std::map<std::string, std::string>;

struct RawTurn {
  std::string role;
  std::vector<ContentPartDict> parts;
};

enum class ImageSource { Web, DataUrl, LocalFile };
// Chosen from the start of the URL, exactly: "http://" or "https://", then "data:image",
// anything else being a path.
ImageSource image_source_of(std::string_view url);

// "error embedding image: " and the reason.
std::string embedding_error(std::string_view reason);

// A downloaded body as a fragment image: decoded (format from the bytes), and refused when
// the wire's QOI form could not carry it.
Result<protocol::SharedImage, std::string> image_from_web_body(const std::vector<std::uint8_t>& body);

class ThreadFromFragments {
 public:
  struct NeedsWebImage {
    std::string url;
  };
  using Step = std::variant<StringThread, NeedsWebImage>;

  explicit ThreadFromFragments(std::vector<RawTurn> raw_turns);

  // Works through the fragments until the thread is complete or a web image is needed. A
  // failure (with the message scripts see) ends the build: nothing of it is kept.
  Result<Step, std::string> advance();
  // The outcome of the download that advance() asked for; the build then goes on from there.
  Result<void, std::string> supply_web_image(Result<std::vector<std::uint8_t>, std::string> body);

 private:
  std::vector<RawTurn> raw_;
  std::size_t turn_ = 0;
  std::size_t part_ = 0;
  std::vector<TurnContentFragment> fragments_;  // of the turn being built
  StringThread thread_;
};

}  // namespace solvane::threads
