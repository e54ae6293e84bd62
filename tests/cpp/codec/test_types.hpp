// Small declarations that exercise every value kind of the codec.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace codec_test {
using namespace solvane::codec;

struct AcceptanceResult {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  SOLV_RECORD(AcceptanceResult, accepted, rejected)
};

// Every field here may be absent or empty: three optionals and a vector.
struct TrainingJobStage {
  std::optional<std::string> monitoring_link;
  std::optional<std::uint64_t> tot_num_samples;
  std::optional<std::uint64_t> processed_num_samples;
  std::vector<std::string> checkpoints;
  SOLV_RECORD(TrainingJobStage, monitoring_link, tot_num_samples, processed_num_samples, checkpoints)
};

struct Empty {
  SOLV_EMPTY_RECORD(Empty)
};

// A newtype around a single string.
struct Tag {
  std::string value;
  SOLV_NEWTYPE(Tag)
};

enum class Flavor { LastToken, PerToken, Normalized };
// The names are listed in the same order as Flavor's enumerators.
SOLV_UNIT_ENUM(Flavor, "LastToken", "PerToken", "Normalized")

struct Item {
  struct Text {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Text)
  };
  struct Finish {
    SOLV_UNIT_VARIANT(Finish)
  };
  struct Pair {
    std::int32_t a = 0;
    float b = 0;
    SOLV_RECORD_VARIANT(Pair, a, b)
  };
  // Item is an enum holding exactly one of three variant shapes: a newtype (Text), a unit (Finish)
  // or a record (Pair).
  std::variant<Text, Finish, Pair> value;
  SOLV_ENUM(Item)
};

// One field of each kind the codec handles, nested records and enums included.
struct Everything {
  bool flag = false;
  std::uint8_t byte = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f = 0;
  std::string text;
  Bytes bytes;
  std::optional<std::string> opt;
  std::vector<Item> items;
  TextMap<float> map;
  std::tuple<std::uint32_t, std::vector<float>> tuple;
  Tag tag;
  Flavor flavor = Flavor::LastToken;
  Uuid id;
  Duration took;
  Empty empty;
  // The field list names every member in declaration order.
  SOLV_RECORD(Everything, flag, byte, u32, u64, i32, i64, f, text, bytes, opt, items, map, tuple, tag, flavor, id,
              took, empty)
};

// Declares its shape, name and field list directly rather than through SOLV_RECORD. Only field b
// carries kJsonDefault, and its initializer is 7.
struct WithDefault {
  std::uint32_t a = 0;
  std::uint32_t b = 7;
  static constexpr Shape kShape = Shape::Record;
  static constexpr std::string_view kName = "WithDefault";
  static constexpr auto fields() {
    return std::make_tuple(field("a", &WithDefault::a), field("b", &WithDefault::b, kJsonDefault));
  }
  // Defaulted equality lets tests compare decoded values field by field.
  bool operator==(const WithDefault&) const = default;
};

}  // namespace codec_test
