/*
 * Builds the named types shared by requests and replies: generation settings, the generate
 * request, finish reasons, usage and timings, user and init messages, and job-stage and evaluation
 * results. Each type is made with named_type, from its own module path and a callback that builds
 * its body through object_form or enum_form. Types reach each other by calling one another's
 * functions inside those callbacks. The default generation settings appear twice, once per field
 * and once as a whole object, and the two must agree.
 */
#include "schema/shared_types.hpp"

#include "schema/forms.hpp"

namespace solvane::schema {

namespace {

// Only some types use these two paths; Timings, InitMessage and UserInfo spell out other module
// paths inline.
constexpr std::string_view kResponseModule = "shared::types::quillmar::response";
constexpr std::string_view kRequestModule = "shared::types::quillmar::request";

// Defaults of the sent generation settings; the schema states them, so they are part
// of the protocol's identity.
constexpr float kDefaultTemperature = 1.0f;
// Like the temperature default, this goes through SchemaValue::from_f32, so the schema holds the
// same widened value that an f32 field would.
constexpr float kDefaultTopP = 1.0f;
// Is stored as an unsigned integer, so it prints without a fraction.
constexpr std::uint64_t kDefaultMaxTtftMs = 60000;

// Lists of text are used for stop_sequences, tool_uris and checkpoints.
SchemaType list_of_texts() { return list_of(text_type()); }

}  // namespace

// Its unit variants are written in lowercase, unlike the other enumerations.
SchemaType finish_reason_type() {
  return named_type(kResponseModule, "FinishReason", [](SchemaGenerator& gen) {
    return enum_form(gen, {unit_variant("stop"), unit_variant("length"), unit_variant("running"),
                           unit_variant("timeout")});
  });
}

SchemaType usage_type() {
  return named_type(kResponseModule, "Usage", [](SchemaGenerator& gen) {
    return object_form(gen, {field("completion_tokens", u32_type()), field("prompt_tokens", u32_type())});
  });
}

// Only ttft_from_creation is required; the other durations may be absent.
SchemaType timings_type() {
  return named_type("shared::types::quillmar", "Timings", [](SchemaGenerator& gen) {
    return object_form(gen, {
                                optional_field("kv_cache_allocated", duration_type()),
                                field("ttft_from_creation", duration_type()),
                                optional_field("ttft_from_cache_allocation", duration_type()),
                                optional_field("tbt", duration_type()),
                            });
  });
}

// Must match, key for key, the per-field defaults in generate_parameters_type. max_num_tokens,
// which has no default of its own, appears here as null. Key order here does not matter, because
// SchemaObject sorts it. Example: 1.0f widens exactly to 1.0 and prints as "1.0", while 60000
// prints as "60000".
SchemaValue default_generate_parameters_value() {
  return SchemaObject{
      {"stop_sequences", SchemaArray{}},
      {"max_num_tokens", nullptr},
      {"temperature", SchemaValue::from_f32(kDefaultTemperature)},
      {"top_p", SchemaValue::from_f32(kDefaultTopP)},
      {"max_ttft_ms", kDefaultMaxTtftMs},
      {"tool_uris", SchemaArray{}},
  };
}

// The defaults come from the same constants as default_generate_parameters_value; changing one
// without the other makes the two defaults disagree.
SchemaType generate_parameters_type() {
  return named_type(kRequestModule, "GenerateParameters", [](SchemaGenerator& gen) {
    // Every field falls back to its default when missing, so none is required; the
    // optional token limit has no "default" member of its own.
    return object_form(gen, {
                                with_default(field("stop_sequences", list_of_texts()), SchemaArray{}),
                                optional_field("max_num_tokens", u32_type()),
                                with_default(field("temperature", f32_type()), SchemaValue::from_f32(kDefaultTemperature)),
                                with_default(field("top_p", f32_type()), SchemaValue::from_f32(kDefaultTopP)),
                                with_default(field("max_ttft_ms", u64_type()), kDefaultMaxTtftMs),
                                with_default(field("tool_uris", list_of_texts()), SchemaArray{}),
                            });
  });
}

// prompt is text here, while TokenCreate takes tokens. create_params defaults to the full settings
// object, and streaming defaults to false.
SchemaType generate_request_type() {
  return named_type(kRequestModule, "GenerateRequest", [](SchemaGenerator& gen) {
    return object_form(
        gen, {
                 field("prompt", text_type()),
                 field("model_tag", text_type()),
                 with_default(field("create_params", generate_parameters_type()), default_generate_parameters_value()),
                 with_default(with_description(field("streaming", bool_type()), "if `true` the response will be a stream"),
                              false),
                 optional_field("adapter_idx", isize_type()),
             });
  });
}

SchemaType init_message_type() {
  return named_type("shared::types::quillmar::events", "InitMessage", [](SchemaGenerator& gen) {
    return object_form(gen, {field("user_info", user_info_type())});
  });
}

// All three text fields are required.
SchemaType user_info_type() {
  return named_type("shared::types::quillmar::vostrand_response", "UserInfo", [](SchemaGenerator& gen) {
    return object_form(gen, {field("id", text_type()), field("email", text_type()), field("name", text_type())});
  });
}

// The variant names Train, Eval and Infer differ from the names of the stage types they wrap.
SchemaType job_stage_info_type() {
  return named_type(kResponseModule, "JobStageInfo", [](SchemaGenerator& gen) {
    return enum_form(gen, {
                              newtype_variant("Train", training_job_stage_type()),
                              newtype_variant("Eval", eval_job_stage_type()),
                              newtype_variant("Infer", batch_inference_job_stage_type()),
                          });
  });
}

// checkpoints is the only required field; the sample counts and the link may be absent.
SchemaType training_job_stage_type() {
  return named_type(kResponseModule, "TrainingJobStage", [](SchemaGenerator& gen) {
    return object_form(gen, {
                                optional_field("monitoring_link", text_type()),
                                optional_field("tot_num_samples", u32_type()),
                                optional_field("processed_num_samples", u32_type()),
                                field("checkpoints", list_of_texts()),
                            });
  });
}

// Its result field nests the EvalResult enumeration and is optional.
SchemaType eval_job_stage_type() {
  return named_type(kResponseModule, "EvalJobStage", [](SchemaGenerator& gen) {
    return object_form(gen, {
                                optional_field("tot_num_samples", u32_type()),
                                optional_field("processed_num_samples", u32_type()),
                                optional_field("result", eval_result_type()),
                                optional_field("monitoring_link", text_type()),
                            });
  });
}

SchemaType batch_inference_job_stage_type() {
  return named_type(kResponseModule, "BatchInferenceJobStage", [](SchemaGenerator& gen) {
    return object_form(gen, {
                                optional_field("tot_num_samples", u32_type()),
                                optional_field("processed_num_samples", u32_type()),
                                optional_field("monitoring_link", text_type()),
                            });
  });
}

// DirectFeedback maps keys to AcceptanceResult counts. Comparison is a record variant whose two
// fields are inline, not a named type.
SchemaType eval_result_type() {
  return named_type(kResponseModule, "EvalResult", [](SchemaGenerator& gen) {
    return enum_form(gen, {
                              newtype_variant("DirectFeedback", map_of(acceptance_result_type())),
                              record_variant("Comparison", {field("ref_model", text_type()),
                                                            field("result", comparison_result_type())}),
                          });
  });
}

// Both counts are required u32.
SchemaType acceptance_result_type() {
  return named_type(kResponseModule, "AcceptanceResult", [](SchemaGenerator& gen) {
    return object_form(gen, {field("accepted", u32_type()), field("rejected", u32_type())});
  });
}

SchemaType comparison_result_type() {
  return named_type(kResponseModule, "ComparisonResult", [](SchemaGenerator& gen) {
    // "looses" is the wire name, misspelt as it is.
    return object_form(gen, {field("wins", u32_type()), field("ties", u32_type()), field("looses", u32_type())});
  });
}

}  // namespace solvane::schema
