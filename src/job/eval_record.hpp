// Evaluation samples without their Python side: grades, the record format that
// samples_to_brevanto_json exports (one compact JSON object per sample), the sample ids and
// the texts the classes' representations show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/json_value.hpp"
#include "codec/reflect.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::job {

// One grader's verdict. The value is held in single precision, as the record carries it.
struct Grade {
  float value = 0;
  std::string grader_key;
  std::optional<std::string> reasoning;
  SOLV_RECORD(Grade, value, grader_key, reasoning)
};

// --- the exported record; members in the order the format fixes --------------------------

struct InteractionTurn {
  std::string role;
  std::string content;  // fragments joined, each image as "<|image|>"
  codec::JsonValue metadata;  // always null
  SOLV_RECORD(InteractionTurn, role, content, metadata)
};

struct NewInteraction {
  std::vector<InteractionTurn> turns;
  codec::JsonValue metadata;  // null when the thread has none or it cannot be converted
  std::optional<std::int32_t> completion_tokens_count;
  std::optional<std::int32_t> prompt_tokens_count;
  std::string model_key;  // the interaction's source, "" without one
  std::optional<codec::Uuid> usage_id;
  SOLV_RECORD(NewInteraction, turns, metadata, completion_tokens_count, prompt_tokens_count, model_key, usage_id)
};

// An interaction the record describes in full, or names by the id the service knows it by.
// This client always writes the first form.
struct SampleInteraction {
  struct New {
    NewInteraction value;
    SOLV_NEWTYPE_VARIANT(New)
  };
  struct Existing {
    std::string value;
    SOLV_NEWTYPE_VARIANT(Existing)
  };
  std::variant<New, Existing> value;
  SOLV_ENUM(SampleInteraction)
};

struct EvalSampleRecord {
  SampleInteraction interaction;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;
  SOLV_RECORD(EvalSampleRecord, interaction, grades, dataset_key, id)
};

// The record as one compact JSON text. A non-finite grade is written as null; everything
// else a record can hold has a JSON text, so this cannot fail.
std::string write_eval_sample_json(const EvalSampleRecord& record);

// --- ids and texts -------------------------------------------------------------------

// A fresh random version-4 UUID from the system's random source, as 36 lower-case characters.
std::string new_sample_id();

// The shortest decimal that reads back as `value`, never in exponent form, whole numbers
// without a fraction: 1 for 1.0, 0.1, 1e20 as 100000000000000000000; NaN, inf, -inf.
void append_display_f32(std::string& out, float value);

// "Grade(value=1, grader_key='g', reasoning=None)"; texts inserted as they are.
std::string grade_repr(const Grade& grade);

// "EvalSample(id='X', dataset_key='d', grades_count=2)".
std::string eval_sample_repr(const std::string& id, const std::string& dataset_key, std::size_t grades_count);

}  // namespace solvane::job
