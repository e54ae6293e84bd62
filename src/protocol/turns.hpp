// Conversation turns as the service receives them: a role and an ordered list of text
// and image fragments, with the training weight that goes beside a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/image.hpp"
#include "protocol/image_field.hpp"

namespace solvane::protocol {

struct TurnContentFragment {
  struct Text {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Text)
  };
  // Copying the fragment copies the image handle, never the pixels.
  struct Image {
    SharedImage value;
    SOLV_NEWTYPE_VARIANT(Image)
    // Neither size nor pixels: the fixed text "DynamicImage", in both debug forms.
    static void write_debug(codec::DebugWriter& w, const Image&) { w.raw("DynamicImage"); }
  };
  std::variant<Text, Image> value;
  SOLV_ENUM(TurnContentFragment)
};

struct Turn {
  std::string role;
  std::vector<TurnContentFragment> content;
  SOLV_RECORD(Turn, role, content)
};

// How the service spreads a turn's weight over its tokens.
enum class TurnWeightEnum { LastToken, PerToken, Normalized };
SOLV_UNIT_ENUM(TurnWeightEnum, "LastToken", "PerToken", "Normalized")

struct TurnWeight {
  TurnWeightEnum flavor = TurnWeightEnum::PerToken;
  float mult = 1.0f;
  SOLV_RECORD(TurnWeight, flavor, mult)
};

// A turn with its weight: the turns of a string thread and of SerializeStringThreadRequest.
using WeightedTurn = std::pair<Turn, TurnWeight>;

// A turn whose content is one Text fragment holding `text` (even when it is empty).
Turn new_turn(std::string_view role, std::string_view text);
Turn assistant_turn(std::string_view text);
Turn user_turn(std::string_view text);
Turn system_turn(std::string_view text);
Turn tool_turn(std::string_view text);

// The JSON document of a string thread: {"turns":[[turn, weight], ...], "uuid": ...}
// or the array [turns, uuid]. The uuid may be missing or null.
struct StringThreadDocument {
  std::vector<WeightedTurn> turns;
  std::optional<codec::Uuid> uuid;

  static constexpr codec::Shape kShape = codec::Shape::Record;
  static constexpr std::string_view kName = "StringThread";  // the name its errors use
  static constexpr auto fields() {
    return std::make_tuple(codec::field("turns", &StringThreadDocument::turns),
                           codec::field("uuid", &StringThreadDocument::uuid));
  }
  bool operator==(const StringThreadDocument&) const = default;
};

Result<StringThreadDocument, codec::JsonError> read_string_thread_document(std::string_view json);

inline std::string debug_string(const Turn& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const TurnContentFragment& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const TurnWeight& v, bool pretty = false) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
