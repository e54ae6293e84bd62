/*
 * Declares the protocol's event, job-message and reply schemas as named records and enumerations,
 * each built from the forms in forms.hpp. Every type function returns a SchemaType whose field or
 * variant list comes from a captureless lambda. The generator calls that lambda only when it
 * builds the schema, so the types can name each other in any order without recursing while they
 * are being declared. Named types become one definition each plus references. The small helpers
 * below produce generic forms, which are rebuilt in place at every use.
 */
#include "schema/message_types.hpp"

#include "schema/forms.hpp"
#include "schema/request_types.hpp"
#include "schema/shared_types.hpp"

namespace solvane::schema {

namespace {

// These paths become the prefix of each type's key, for example
// "quillmar_shared::responses::Stage", while the definition name is only the short name. If two
// types share a short name under different paths, their keys differ, so the generator numbers the
// later name (for example "Stage2").
constexpr std::string_view kResponses = "quillmar_shared::responses";
constexpr std::string_view kProtocol = "quillmar_shared::quillmar_protocol";

// Shorthands for types under kResponses; types under kProtocol call record_type and enum_type
// directly. The parameter is a plain function pointer, so only lambdas without captures can be
// passed.
SchemaType record(std::string_view name, std::vector<Field> (*fields)()) {
  return record_type(kResponses, name, fields);
}
SchemaType enumeration(std::string_view name, std::vector<Variant> (*variants)()) {
  return enum_type(kResponses, name, variants);
}

// A generic form, so it is built in place wherever it occurs and never gets a definition of its
// own.
SchemaType tokens() { return list_of(u32_type()); }
SchemaType patches() { return list_of(list_of(f32_type())); }
// A Field rather than a type, so every job record that lists it gets its own required "job_id"
// text property.
Field job_id() { return field("job_id", text_type()); }

// ---- Session events and job messages ----

SchemaType job_request_type() {
  return record_type(kProtocol, "JobRequest", [] { return std::vector<Field>{field("num_gpus", usize_type())}; });
}

SchemaType job_artifact_kind_type() {
  // Every variant is a unit, so enum_form prints this as a plain string enumeration of the four
  // names.
  return enumeration("JobArtifactKind", [] {
    return std::vector<Variant>{unit_variant("Evaluation"), unit_variant("Custom"), unit_variant("Dataset"),
                                unit_variant("Model")};
  });
}

SchemaType job_artifact_type() {
  return record("JobArtifact", [] {
    return std::vector<Field>{field("id", text_type()), field("name", text_type()),
                              field("kind", job_artifact_kind_type()), optional_field("uri", text_type()),
                              optional_field("metadata", text_type())};
  });
}

SchemaType register_job_stages_type() {
  // stage_type is defined further down and declared in message_types.hpp. The lambda runs only at
  // build time, so the order of definitions here does not matter.
  return record("RegisterJobStages", [] { return std::vector<Field>{job_id(), field("stages", list_of(stage_type()))}; });
}

SchemaType register_job_artifacts_type() {
  return record("RegisterJobArtifacts",
                [] { return std::vector<Field>{job_id(), field("artifacts", list_of(job_artifact_type()))}; });
}

SchemaType stage_update_type() {
  return record("StageUpdate", [] {
    return std::vector<Field>{job_id(), field("stage_key", text_type()), field("info", job_stage_info_type())};
  });
}

SchemaType error_report_type() {
  return record("ErrorReport", [] { return std::vector<Field>{job_id(), field("error", text_type())}; });
}

SchemaType job_message_type() {
  return enumeration("JobMessage", [] {
    return std::vector<Variant>{newtype_variant("RegisterJobStages", register_job_stages_type()),
                                newtype_variant("RegisterJobArtifacts", register_job_artifacts_type()),
                                newtype_variant("JobUpdate", stage_update_type()),
                                newtype_variant("ReportError", error_report_type())};
  });
}

// ---- Reply records ----

SchemaType progress_unit_type() {
  // Keyed as "quillmar_shared::responses::Unit", whose only variant is a unit, so it prints as a
  // one-name string enumeration.
  return enumeration("Unit", [] { return std::vector<Variant>{unit_variant("Elements")}; });
}

SchemaType progress_response_type() {
  return record("ProgressResponse", [] {
    return std::vector<Field>{field("current", usize_type()), field("total", usize_type()),
                              field("unit", progress_unit_type())};
  });
}

SchemaType worker_error_type() {
  return record("WorkerError", [] {
    // "status" and "rank" reuse the token form: both are lists of u32.
    return std::vector<Field>{field("msg", list_of(text_type())), field("status", tokens()), field("rank", tokens())};
  });
}

SchemaType spawn_response_type() {
  return record("SpawnResponse", [] {
    // The only field may be absent. When present, it holds a list of (text, i32) pairs.
    return std::vector<Field>{optional_field("kv_caches", list_of(pair_of(text_type(), i32_type())))};
  });
}

SchemaType critical_error_type() {
  return record("CriticalError", [] { return std::vector<Field>{field("error", text_type())}; });
}

SchemaType token_create_response_type() {
  return record("TokenCreateResponse", [] {
    return std::vector<Field>{field("data", tokens()), field("timings", timings_type()),
                              field("finish_reason", finish_reason_type()), optional_field("usage", usage_type()),
                              optional_field("uuid", uuid_type())};
  });
}

SchemaType active_models_response_type() {
  return record("ActiveModelsResponse",
                [] { return std::vector<Field>{field("spawned_models", list_of(text_type()))}; });
}

SchemaType stat_response_type() {
  return record("StatResponse", [] {
    return std::vector<Field>{field("num_output_tokens", usize_type()), field("num_input_tokens", usize_type()),
                              field("num_trained_tokens", usize_type())};
  });
}

SchemaType serialized_thread_type() {
  return record("SerializedThread", [] {
    return std::vector<Field>{field("tokens", tokens()), field("weights", list_of(f32_type())),
                              field("patch_indices", tokens()), field("patches", patches())};
  });
}

SchemaType embed_image_response_type() {
  return record("EmbedImageResponse",
                [] { return std::vector<Field>{field("tokens", tokens()), field("patches", patches())}; });
}

SchemaType model_info_response_type() {
  return record("ModelInfoResponse", [] { return std::vector<Field>{field("scalar_head", bool_type())}; });
}

SchemaType grader_config_response_type() {
  return record("GraderConfigResponse", [] {
    return std::vector<Field>{field("grader_id", text_type()), field("key", text_type()), field("name", text_type()),
                              field("solvane_url", text_type()), field("grader_config_json", text_type())};
  });
}

SchemaType save_response_type() {
  return record("SaveResponse", [] { return std::vector<Field>{field("final_model_key", text_type())}; });
}

}  // namespace

SchemaType sse_type() {
  // Both variants carry one unnamed value and none is a unit, so the variant-choice form has no
  // leading string enumeration.
  return enum_type(kProtocol, "SSE", [] {
    return std::vector<Variant>{newtype_variant("Log", text_type()), newtype_variant("SessionId", uuid_type())};
  });
}

SchemaType cse_type() {
  return enum_type(kProtocol, "CSE", [] {
    return std::vector<Variant>{newtype_variant("Init", init_message_type()),
                                newtype_variant("JobRequest", job_request_type()),
                                newtype_variant("JobMessage", job_message_type())};
  });
}

SchemaType stage_type() {
  return record("Stage", [] {
    return std::vector<Field>{field("stage_key", text_type()), optional_field("parent", text_type()),
                              field("stage_id", u32_type())};
  });
}

SchemaType unit_result_type() {
  // Mixes a unit with a payload variant, so the "oneOf" is led by the string enumeration ["Ok"],
  // followed by the tagged "Error" entry, which refers to WorkerError.
  return enumeration("UnitResult", [] {
    return std::vector<Variant>{unit_variant("Ok"), newtype_variant("Error", worker_error_type())};
  });
}

SchemaType generate_response_type() {
  return record("GenerateResponse", [] {
    return std::vector<Field>{field("completion", text_type()), field("finish_reason", finish_reason_type()),
                              optional_field("usage", usage_type()), optional_field("uuid", uuid_type()),
                              optional_field("timings", timings_type())};
  });
}

SchemaType response_type() {
  // No variant here is a unit, so every entry is a tagged variant. CommandCompleted is the one
  // record variant: its two fields are built in place inside the tag rather than under a named
  // definition.
  return enumeration("Response", [] {
    return std::vector<Variant>{
        newtype_variant("IntArray", tokens()),
        newtype_variant("FloatArray", list_of(f32_type())),
        newtype_variant("Progress", progress_response_type()),
        newtype_variant("CreateResponse", generate_response_type()),
        newtype_variant("StringResponse", text_type()),
        newtype_variant("Result", unit_result_type()),
        newtype_variant("SpawnResponse", spawn_response_type()),
        newtype_variant("CriticalError", critical_error_type()),
        newtype_variant("TokenCreateResponse", token_create_response_type()),
        record_variant("CommandCompleted", {field("model_tag", text_type()), field("dp_rank", usize_type())}),
        newtype_variant("ActiveModels", active_models_response_type()),
        newtype_variant("Stats", stat_response_type()),
        newtype_variant("TokenizedTurns", list_of(tokenized_turn_type())),
        newtype_variant("SerializedThread", serialized_thread_type()),
        newtype_variant("ImageEmbedResponse", embed_image_response_type()),
        newtype_variant("ModelInfoResponse", model_info_response_type()),
        newtype_variant("GraderConfigResponse", grader_config_response_type()),
        newtype_variant("SaveResponse", save_response_type()),
        newtype_variant("Turns", list_of(turn_type())),
    };
  });
}

// result_of is a generic form and is built in place, while Response, as a named type, stays a
// reference inside its "Ok" side. The "Err" side is plain text.
SchemaType response_result_type() { return result_of(response_type(), text_type()); }

}  // namespace solvane::schema
