/*
 * Builds the schema of every request the service accepts, as named records and enumerations that
 * all share the module path kModule. request_type is the root enumeration, and each of its
 * variants wraps one record or enumeration built here or in the shared types. Types refer to each
 * other by calling the other type's function inside their field or variant lambdas. The
 * FrontRequest branch nests two further enumerations, and Turn and TokenizedTurn are reached from
 * several requests. Each function builds a new SchemaType on every call, so it holds no state and
 * can be called in any order.
 */
#include "schema/request_types.hpp"

#include "schema/forms.hpp"
#include "schema/shared_types.hpp"

namespace solvane::schema {

namespace {

// Every record and enumeration in this file gets this module path. The shared types use their own
// module paths, so the two sets of names stay apart.
constexpr std::string_view kModule = "quillmar_shared::requests";

// Fixes the module for records. The lambdas passed here capture nothing, so they convert to the
// plain function pointer this takes, and a type's field vector is built only when that pointer is
// called.
SchemaType record(std::string_view name, std::vector<Field> (*fields)()) { return record_type(kModule, name, fields); }
// Does the same as record, but for enumerations, whose variants come from the pointed-to function.
SchemaType enumeration(std::string_view name, std::vector<Variant> (*variants)()) {
  return enum_type(kModule, name, variants);
}

// Field forms that recur across requests.
SchemaType tokens() { return list_of(u32_type()); }
// Lists of f32 are used for loss targets, char rewards, FloatArray data and the embedding half of
// each image token.
SchemaType floats() { return list_of(f32_type()); }
// Raw bytes are shared by EmbedImageRequest's image and Turn's Image fragment.
SchemaType image_bytes() { return list_of(u8_type()); }
// Is a list of lists of f32, used both by TokenCreate and TokenizedTurn.
SchemaType patches() { return list_of(list_of(f32_type())); }
// (token position, image embedding) pairs, position first as on the wire.
SchemaType image_tokens() { return list_of(pair_of(u32_type(), floats())); }
// Every request that names a model uses this required text field, under the same key "model_tag".
Field model_tag() { return field("model_tag", text_type()); }
// Only the load, save, spawn and embed-image requests carry this optional u64 id.
Field request_id() { return optional_field("request_id", u64_type()); }
// Is optional here, whereas AdapterLoad and AdapterSave declare adapter_idx as a required field of
// the same isize type.
Field optional_adapter_idx() { return optional_field("adapter_idx", isize_type()); }

// Uses backbone_model_tag instead of model_tag, and its adapter_idx is required.
SchemaType adapter_load_type() {
  return record("AdapterLoad", [] {
    return std::vector<Field>{field("load_path", text_type()), field("backbone_model_tag", text_type()),
                              field("adapter_idx", isize_type()), request_id()};
  });
}

// Lists request_id before model_key, which is the reverse of Save's order. inference_only is
// required here, as it is in Save.
SchemaType adapter_save_type() {
  return record("AdapterSave", [] {
    return std::vector<Field>{field("save_path", text_type()),     field("backbone_model_tag", text_type()),
                              field("inference_only", bool_type()), field("adapter_idx", isize_type()),
                              request_id(),                          optional_field("model_key", text_type())};
  });
}

// Its backbone field is named backbone_tag, not backbone_model_tag, and unlike the other adapter
// requests its adapter_idx is optional.
SchemaType adapter_spawn_type() {
  return record("AdapterSpawn", [] {
    return std::vector<Field>{field("backbone_tag", text_type()), field("adapter_tag", text_type()),
                              optional_field("model_path", text_type()), request_id(),
                              optional_field("adapter_idx", isize_type())};
  });
}

// Has the same shape as AdapterLoad, but uses model_tag and has no adapter index.
SchemaType load_type() {
  return record("Load", [] {
    return std::vector<Field>{field("load_path", text_type()), model_tag(), request_id()};
  });
}

// Gives LossArg's Ints variant a record with a single data field, a list of u32.
SchemaType int_array_type() {
  return record("IntArray", [] { return std::vector<Field>{field("data", tokens())}; });
}

// Is the f32 counterpart of IntArray, used by LossArg's Floats variant.
SchemaType float_array_type() {
  return record("FloatArray", [] { return std::vector<Field>{field("data", floats())}; });
}

// Save puts model_key before request_id; AdapterSave keeps the opposite order.
SchemaType save_type() {
  return record("Save", [] {
    return std::vector<Field>{field("save_path", text_type()), model_tag(), field("inference_only", bool_type()),
                              optional_field("model_key", text_type()), request_id()};
  });
}

// Three hyperparameters are f32 while step is u64, and all four are required.
SchemaType optim_step_type() {
  return record("OptimStep", [] {
    return std::vector<Field>{field("lr", f32_type()),   field("wd", f32_type()),
                              field("max_grad_norm", f32_type()), field("step", u64_type()),
                              model_tag(),               optional_adapter_idx(),
                              request_id()};
  });
}

// Its unit variants carry no data, so only the variant name is sent.
SchemaType signals_type() {
  return enumeration("Signals", [] {
    return std::vector<Variant>{unit_variant("Exit"), unit_variant("SimulateWorkerError"), unit_variant("DeallocAll")};
  });
}

// Forward selects one of these data-free variants through its post_processor field.
SchemaType post_processor_type() {
  return enumeration("PostProcessor", [] {
    return std::vector<Variant>{unit_variant("Logits"), unit_variant("Logprobs"), unit_variant("Score")};
  });
}

// Differs from StringCreate (GenerateRequest) in taking the prompt as tokens rather than text. It
// reuses the shared GenerateParameters type and names its streaming flag stream_answer.
SchemaType token_create_type() {
  return record("TokenCreate", [] {
    return std::vector<Field>{model_tag(),
                              field("prompt", tokens()),
                              field("create_params", generate_parameters_type()),
                              optional_adapter_idx(),
                              field("patch_indices", tokens()),
                              field("patches", patches()),
                              field("stream_answer", bool_type())};
  });
}

// tokens and image_tokens are both required lists; the adapter index is optional.
SchemaType forward_type() {
  return record("Forward", [] {
    return std::vector<Field>{model_tag(), field("tokens", tokens()), field("image_tokens", image_tokens()),
                              field("post_processor", post_processor_type()), optional_adapter_idx()};
  });
}

SchemaType embed_image_request_type() {
  return record("EmbedImageRequest", [] {
    // The image travels as QOI bytes and is described as a plain list of bytes.
    return std::vector<Field>{request_id(), model_tag(), field("image", image_bytes())};
  });
}

// Each variant wraps one value: a list of u32 tokens or a text.
SchemaType tokens_or_string_type() {
  return enumeration("TokensOrString", [] {
    return std::vector<Variant>{newtype_variant("Tokens", tokens()), newtype_variant("String", text_type())};
  });
}

// Its input field is named tokens_or_str and holds the TokensOrString enumeration.
SchemaType embedding_request_type() {
  return record("EmbeddingRequest", [] {
    return std::vector<Field>{model_tag(), field("tokens_or_str", tokens_or_string_type()), optional_adapter_idx()};
  });
}

// The whole body is one text field; this record describes nothing inside that text.
SchemaType serialized_python_request_type() {
  return record("SerializedPythonRequest",
                [] { return std::vector<Field>{field("serialized_body", text_type())}; });
}

// This record and GetStatsRequest and GetModelInfoRequest share one shape: model_tag alone. Only
// the names differ.
SchemaType dealloc_model_request_type() {
  return record("DeallocModelRequest", [] { return std::vector<Field>{model_tag()}; });
}

SchemaType tokenize_request_type() {
  return record("TokenizeRequest", [] { return std::vector<Field>{model_tag(), field("data", text_type())}; });
}

// Takes untokenized Turn records; TokenizedChat and SerializeTokenizedThread use TokenizedTurn
// instead.
SchemaType tokenize_thread_request_type() {
  return record("TokenizeThreadRequest",
                [] { return std::vector<Field>{model_tag(), field("turns", list_of(turn_type()))}; });
}

// Pairs a TurnWeightEnum flavor with an f32 multiplier. Both serialize-thread requests attach one
// to each turn.
SchemaType turn_weight_type() {
  return record("TurnWeight", [] {
    return std::vector<Field>{field("flavor", turn_weight_enum_type()), field("mult", f32_type())};
  });
}

SchemaType detokenize_request_type() {
  return record("DetokenizeRequest", [] { return std::vector<Field>{model_tag(), field("data", tokens())}; });
}

SchemaType get_stats_request_type() {
  return record("GetStatsRequest", [] { return std::vector<Field>{model_tag()}; });
}

// Each element is a pair of a TokenizedTurn and its TurnWeight, in that order.
SchemaType serialize_tokenized_thread_request_type() {
  return record("SerializeTokenizedThreadRequest", [] {
    return std::vector<Field>{model_tag(),
                              field("tokenized_turns", list_of(pair_of(tokenized_turn_type(), turn_weight_type())))};
  });
}

// char_rewards is a list of f32, given next to the text it refers to.
SchemaType char_to_token_rewards_request_type() {
  return record("CharToTokenRewardsRequest", [] {
    return std::vector<Field>{model_tag(), field("text", text_type()), field("char_rewards", floats())};
  });
}

SchemaType get_model_info_request_type() {
  return record("GetModelInfoRequest", [] { return std::vector<Field>{model_tag()}; });
}

// Has no model_tag field, and use_case is optional.
SchemaType get_grader_config_request_type() {
  return record("GetGraderConfigRequest", [] {
    return std::vector<Field>{field("grader_key", text_type()), optional_field("use_case", text_type())};
  });
}

// The record wrapped by every variant here has a model_tag field. Note that the variant name
// GetModelInfoRequest keeps the Request suffix that its siblings drop.
SchemaType front_request_with_tag_type() {
  return enumeration("FrontRequestWithTag", [] {
    return std::vector<Variant>{
        newtype_variant("Tokenize", tokenize_request_type()),
        newtype_variant("Detokenize", detokenize_request_type()),
        newtype_variant("TokenizeThread", tokenize_thread_request_type()),
        newtype_variant("GetStats", get_stats_request_type()),
        newtype_variant("SerializeStringThread", serialize_string_thread_request_type()),
        newtype_variant("SerializeTokenizedThread", serialize_tokenized_thread_request_type()),
        newtype_variant("ChatRequest", recipe_chat_request_type()),
        newtype_variant("TokenizedChatRequest", recipe_tokenized_chat_request_type()),
        newtype_variant("CharToTokenRewards", char_to_token_rewards_request_type()),
        newtype_variant("GetModelInfoRequest", get_model_info_request_type()),
    };
  });
}

// SpawnedModels and GetGraderConfig wrap records without a model_tag. ThreadWithTools wraps a
// RecipeChatRequest, which does have one.
SchemaType front_request_without_tag_type() {
  return enumeration("FrontRequestWithoutTag", [] {
    return std::vector<Variant>{
        newtype_variant("SpawnedModels", spawned_models_request_type()),
        newtype_variant("ThreadWithTools", thread_with_tools_request_type()),
        newtype_variant("GetGraderConfig", get_grader_config_request_type()),
    };
  });
}

// Builds two levels of nesting: a front request is first ModelReq or GeneralReq, and then one of
// that group's variants.
SchemaType front_request_type() {
  return enumeration("FrontRequest", [] {
    return std::vector<Variant>{newtype_variant("ModelReq", front_request_with_tag_type()),
                                newtype_variant("GeneralReq", front_request_without_tag_type())};
  });
}

}  // namespace

// Variant names need not match the wrapped type's name; StringCreate, for example, wraps the
// shared GenerateRequest.
SchemaType request_type() {
  return enumeration("Request", [] {
    return std::vector<Variant>{
        newtype_variant("Forward", forward_type()),
        newtype_variant("Load", load_type()),
        newtype_variant("OptimStep", optim_step_type()),
        newtype_variant("Save", save_type()),
        newtype_variant("Signals", signals_type()),
        newtype_variant("Spawn", spawn_type()),
        newtype_variant("AdapterSpawn", adapter_spawn_type()),
        newtype_variant("AdapterSave", adapter_save_type()),
        newtype_variant("AdapterLoad", adapter_load_type()),
        newtype_variant("StringCreate", generate_request_type()),
        newtype_variant("TokenCreate", token_create_type()),
        newtype_variant("TrainRequest", train_request_type()),
        newtype_variant("DeallocModel", dealloc_model_request_type()),
        newtype_variant("SerializedPython", serialized_python_request_type()),
        newtype_variant("EmbeddingRequest", embedding_request_type()),
        newtype_variant("FrontRequest", front_request_type()),
        newtype_variant("EmbedImageRequest", embed_image_request_type()),
    };
  });
}

// role is free text, and content is a list of fragments, so one turn can mix text and images.
SchemaType turn_type() {
  return record("Turn", [] {
    return std::vector<Field>{field("role", text_type()), field("content", list_of(turn_content_fragment_type()))};
  });
}

// Image holds raw bytes, in the same list-of-u8 form that EmbedImageRequest uses.
SchemaType turn_content_fragment_type() {
  return enumeration("TurnContentFragment", [] {
    return std::vector<Variant>{newtype_variant("Text", text_type()), newtype_variant("Image", image_bytes())};
  });
}

// This is the tokenized counterpart of Turn: content is a list of u32. It carries the same
// patch_indices and patches forms as TokenCreate.
SchemaType tokenized_turn_type() {
  return record("TokenizedTurn", [] {
    return std::vector<Field>{field("role", text_type()), field("content", tokens()),
                              field("patch_indices", tokens()), field("patches", patches())};
  });
}

// tp, model_config, model_path, api_key, ranks and extra_params are optional. pp, dp and every
// length, limit and flag are required.
SchemaType spawn_type() {
  return record("Spawn", [] {
    return std::vector<Field>{
        model_tag(),
        optional_field("model_config", text_type()),
        optional_field("model_path", text_type()),
        optional_field("tp", u32_type()),
        field("pp", u32_type()),
        field("dp", u32_type()),
        field("tokenizer", text_type()),
        field("tokenizer_pretrained", bool_type()),
        field("kv_cache_len", u32_type()),
        field("max_seqlen_train", u32_type()),
        field("max_seqlen_inf", u32_type()),
        field("num_adapters", u32_type()),
        field("max_tokens_in_inf_batch", u32_type()),
        field("max_tokens_in_train_batch", u32_type()),
        request_id(),
        field("is_bidirectional", bool_type()),
        field("is_trainable", bool_type()),
        field("spawn_lora", bool_type()),
        field("override_with_scalar_head", bool_type()),
        optional_field("api_key", text_type()),
        optional_field("ranks", list_of(u32_type())),
        optional_field("extra_params", text_type()),
    };
  });
}

// loss_args maps keys to LossArg values. cum_lens reuses the u32 list form of tokens.
SchemaType train_request_type() {
  return record("TrainRequest", [] {
    return std::vector<Field>{model_tag(),
                              field("tokens", tokens()),
                              field("image_tokens", image_tokens()),
                              field("loss_target", floats()),
                              field("loss_qualifier", text_type()),
                              optional_adapter_idx(),
                              field("loss_args", map_of(loss_arg_type())),
                              field("cum_lens", tokens())};
  });
}

// Floats and Ints wrap the named array records; Float and Int hold bare scalars, and Int is u32.
SchemaType loss_arg_type() {
  return enumeration("LossArg", [] {
    return std::vector<Variant>{newtype_variant("Floats", float_array_type()), newtype_variant("Ints", int_array_type()),
                                newtype_variant("Float", f32_type()), newtype_variant("Int", u32_type())};
  });
}

SchemaType turn_weight_enum_type() {
  return enumeration("TurnWeightEnum", [] {
    return std::vector<Variant>{unit_variant("LastToken"), unit_variant("PerToken"), unit_variant("Normalized")};
  });
}

// Its streaming flag is named stream, while TokenCreate names the same flag stream_answer.
SchemaType recipe_chat_request_type() {
  return record("RecipeChatRequest", [] {
    return std::vector<Field>{model_tag(), field("turns", list_of(turn_type())),
                              field("create_params", generate_parameters_type()), field("stream", bool_type())};
  });
}

// Matches RecipeChatRequest field for field, except that turns holds TokenizedTurn records.
SchemaType recipe_tokenized_chat_request_type() {
  return record("RecipeTokenizedChatRequest", [] {
    return std::vector<Field>{model_tag(), field("turns", list_of(tokenized_turn_type())),
                              field("create_params", generate_parameters_type()), field("stream", bool_type())};
  });
}

// Pairs each Turn with its TurnWeight, the untokenized form of SerializeTokenizedThread.
SchemaType serialize_string_thread_request_type() {
  return record("SerializeStringThreadRequest", [] {
    return std::vector<Field>{model_tag(), field("turns", list_of(pair_of(turn_type(), turn_weight_type())))};
  });
}

// Built with named_type and a generator callback, not record. This lets the schema be another
// type's schema rather than an object of fields.
SchemaType thread_with_tools_request_type() {
  // A single-field wrapper written as its field alone: its schema is the field's.
  return named_type(kModule, "ThreadWithToolsRequest",
                    [](SchemaGenerator& gen) { return gen.schema_or_reference(recipe_chat_request_type()); });
}

// The empty field list gives a record with no fields, so the variant name alone carries the
// request.
SchemaType spawned_models_request_type() {
  return record("SpawnedModelsRequest", [] { return std::vector<Field>{}; });
}

}  // namespace solvane::schema
