/*
 * Builds a StringThread from raw (role, parts) turns. Images from data URLs and local files are
 * decoded as soon as they are reached, while web images are handed back to the caller.
 * ThreadFromFragments is a resumable builder: turn_ and part_ mark the next part to read, and
 * fragments_ collects the current turn's pieces. advance() returns NeedsWebImage without moving
 * part_. The caller downloads the image and passes the outcome to supply_web_image(), which
 * appends the image and steps past that part, and then calls advance() again. After the last turn,
 * only the final turn keeps a weight.
 */
#include "threads/thread_from_fragments.hpp"

#include "protocol/image_decode.hpp"
#include "protocol/image_helpers.hpp"
#include "protocol/qoi.hpp"

namespace solvane::threads {
namespace {

const std::string* find_key(const ContentPartDict& part, const char* key) {
  auto it = part.find(key);
  return it == part.end() ? nullptr : &it->second;
}

Result<protocol::SharedImage, std::string> decoded(std::span<const std::uint8_t> bytes) {
  auto image = protocol::decode_image(bytes);
  if (!image) return Err{embedding_error(image.error().display_text())};
  return protocol::SharedImage(std::move(image).value());
}

Result<protocol::SharedImage, std::string> local_image(const std::string& path) {
  auto image = protocol::load_image_file(path);
  if (!image) return Err{embedding_error(image.error().display_text())};
  return std::move(image).value();
}

Result<protocol::SharedImage, std::string> data_url_image(std::string_view url) {
  auto image = protocol::image_from_data_url(url);
  if (!image) return Err{embedding_error(image.error().display_text())};
  return std::move(image).value();
}

TurnContentFragment image_fragment(protocol::SharedImage image) {
  return TurnContentFragment{TurnContentFragment::Image{std::move(image)}};
}

}  // namespace

ImageSource image_source_of(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return ImageSource::Web;
  if (url.starts_with("data:image")) return ImageSource::DataUrl;
  return ImageSource::LocalFile;
}

std::string embedding_error(std::string_view reason) { return "error embedding image: " + std::string(reason); }

Result<protocol::SharedImage, std::string> image_from_web_body(const std::vector<std::uint8_t>& body) {
  protocol::SharedImage image = SOLV_TRY(decoded(body));
  // Web images are held to what the wire can carry at once; the QOI bytes themselves are not
  // kept (the request encoder makes them again).
  auto qoi = protocol::qoi_encode(image.image());
  if (!qoi) return Err{embedding_error(qoi.error())};
  return image;
}

ThreadFromFragments::ThreadFromFragments(std::vector<RawTurn> raw_turns) : raw_(std::move(raw_turns)) {
  thread_.turns.reserve(raw_.size());
}

Result<ThreadFromFragments::Step, std::string> ThreadFromFragments::advance() {
  while (turn_ < raw_.size()) {
    RawTurn& raw = raw_[turn_];
    // part_ survives between calls, so after supply_web_image this loop resumes just past the web
    // image instead of restarting the turn.
    for (; part_ < raw.parts.size(); ++part_) {
      const ContentPartDict& part = raw.parts[part_];
      const std::string* type = find_key(part, "type");
      if (type == nullptr) return Err{std::string("type field is required")};
      if (*type == "image") {
        const std::string* url = find_key(part, "url");
        if (url == nullptr) return Err{std::string("url field is required")};
        switch (image_source_of(*url)) {
          case ImageSource::Web:
            // part_ is left on this part, so calling advance() again without supplying the image
            // asks for the same URL.
            return Step{NeedsWebImage{*url}};
          case ImageSource::DataUrl:
            fragments_.push_back(image_fragment(SOLV_TRY(data_url_image(*url))));
            break;
          case ImageSource::LocalFile:
            fragments_.push_back(image_fragment(SOLV_TRY(local_image(*url))));
            break;
        }
      } else if (*type == "text") {
        const std::string* text = find_key(part, "text");
        if (text == nullptr) return Err{std::string("text field is required")};
        fragments_.push_back(TurnContentFragment{TurnContentFragment::Text{*text}});
      } else {
        return Err{"invalid fragment type: " + *type};
      }
    }
    // The role is moved out because turn_ moves past this raw turn right after. fragments_ is
    // cleared after its move so the next turn starts empty.
    thread_.turns.emplace_back(Turn{std::move(raw.role), std::move(fragments_)}, TurnWeight{});
    fragments_.clear();
    ++turn_;
    part_ = 0;
  }
  // Weights are set only once every turn is built; for example, three turns end with mults 0, 0,
  // 1. thread_ is moved out, so the builder is spent afterwards.
  weight_last_turn_only(thread_.turns);
  return Step{std::move(thread_)};
}

Result<void, std::string> ThreadFromFragments::supply_web_image(Result<std::vector<std::uint8_t>, std::string> body) {
  // A failed download gets the same prefix as decode failures, e.g. "error embedding image: "
  // followed by the reason.
  if (!body) return Err{embedding_error(body.error())};
  fragments_.push_back(image_fragment(SOLV_TRY(image_from_web_body(*body))));
  // Steps past the web part that advance() stopped on, so the next advance() continues with the
  // following part.
  ++part_;
  return {};
}

}  // namespace solvane::threads
