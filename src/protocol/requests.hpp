// The body of every request the client sends: `Request` with its 17 variants and the
// records they carry. Requests are only ever written (binary and JSON); the service
// reads them. The records that show up in error texts also have a debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_writer.hpp"
#include "codec/reflect.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/generation.hpp"
#include "protocol/image.hpp"
#include "protocol/wire_format.hpp"

namespace solvane::protocol {

// What the service computes from a forward pass.
enum class PostProcessor { Logits, Logprobs, Score };
SOLV_UNIT_ENUM(PostProcessor, "Logits", "Logprobs", "Score")

// One image patch of a token sequence: the patch's index, then its values.
using ImageToken = std::tuple<std::uint32_t, std::vector<float>>;

struct Forward {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  std::vector<ImageToken> image_tokens;
  PostProcessor post_processor = PostProcessor::Logits;
  std::optional<std::int64_t> adapter_idx;
  SOLV_RECORD(Forward, model_tag, tokens, image_tokens, post_processor, adapter_idx)
};

struct Load {
  std::string load_path;
  std::string model_tag;
  std::optional<std::uint64_t> request_id;
  SOLV_RECORD(Load, load_path, model_tag, request_id)
};

struct OptimStep {
  float lr = 0;
  float wd = 0;
  float max_grad_norm = 0;
  std::uint64_t step = 0;
  std::string model_tag;
  std::optional<std::int64_t> adapter_idx;
  std::optional<std::uint64_t> request_id;
  SOLV_RECORD(OptimStep, lr, wd, max_grad_norm, step, model_tag, adapter_idx, request_id)
};

struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::optional<std::uint64_t> request_id;
  SOLV_RECORD(Save, save_path, model_tag, inference_only, model_key, request_id)
};

enum class Signals { Exit, SimulateWorkerError, DeallocAll };
SOLV_UNIT_ENUM(Signals, "Exit", "SimulateWorkerError", "DeallocAll")

struct Spawn {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  std::optional<std::uint32_t> tp;
  std::uint32_t pp = 0;
  std::uint32_t dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  std::uint32_t kv_cache_len = 0;
  std::uint32_t max_seqlen_train = 0;
  std::uint32_t max_seqlen_inf = 0;
  std::uint32_t num_adapters = 0;
  std::uint32_t max_tokens_in_inf_batch = 0;
  std::uint32_t max_tokens_in_train_batch = 0;
  std::optional<std::uint64_t> request_id;
  bool is_bidirectional = false;
  bool is_trainable = false;
  bool spawn_lora = false;
  bool override_with_scalar_head = false;
  std::optional<std::string> api_key;
  std::optional<std::vector<std::uint32_t>> ranks;
  std::optional<std::string> extra_params;  // a JSON text, carried as text
  SOLV_RECORD(Spawn, model_tag, model_config, model_path, tp, pp, dp, tokenizer, tokenizer_pretrained, kv_cache_len,
              max_seqlen_train, max_seqlen_inf, num_adapters, max_tokens_in_inf_batch, max_tokens_in_train_batch,
              request_id, is_bidirectional, is_trainable, spawn_lora, override_with_scalar_head, api_key, ranks,
              extra_params)
  // An outside provider's key never shows in a debug text: it is written as "<redacted>".
  static void write_debug(codec::DebugWriter& w, const Spawn& v);
};

struct AdapterSpawn {
  std::string backbone_tag;
  std::string adapter_tag;
  std::optional<std::string> model_path;
  std::optional<std::uint64_t> request_id;
  std::optional<std::int64_t> adapter_idx;
  SOLV_RECORD(AdapterSpawn, backbone_tag, adapter_tag, model_path, request_id, adapter_idx)
};

struct AdapterSave {
  std::string save_path;
  std::string backbone_model_tag;
  bool inference_only = false;
  std::int64_t adapter_idx = 0;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> model_key;
  SOLV_RECORD(AdapterSave, save_path, backbone_model_tag, inference_only, adapter_idx, request_id, model_key)
};

struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  std::int64_t adapter_idx = 0;
  std::optional<std::uint64_t> request_id;
  SOLV_RECORD(AdapterLoad, load_path, backbone_model_tag, adapter_idx, request_id)
};

struct TokenCreate {
  std::string model_tag;
  std::vector<std::uint32_t> prompt;
  GenerateParameters create_params;
  std::optional<std::int64_t> adapter_idx;
  std::vector<std::uint32_t> patch_indices;
  std::vector<std::vector<float>> patches;
  bool stream_answer = false;
  SOLV_RECORD(TokenCreate, model_tag, prompt, create_params, adapter_idx, patch_indices, patches, stream_answer)
};

// The list of a `FloatArray` or `IntArray` as their debug texts show it: every number
// up to ten of them, else the first five, ", ..., " and the last five. Floats have
// exactly three digits after the point.
std::string format_number_list(std::span<const float> numbers);
std::string format_number_list(std::span<const std::uint32_t> numbers);

// Loss arguments that are lists. In binary they are the bare list; in JSON an object
// with the key "data"; in debug texts a shortened number list.
struct FloatArray {
  std::vector<float> data;
  SOLV_RECORD(FloatArray, data)
  static void write_debug(codec::DebugWriter& w, const FloatArray& v);
};

struct IntArray {
  std::vector<std::uint32_t> data;
  SOLV_RECORD(IntArray, data)
  static void write_debug(codec::DebugWriter& w, const IntArray& v);
};

// One named argument of a loss function.
struct LossArg {
  struct Floats {
    FloatArray value;
    SOLV_NEWTYPE_VARIANT(Floats)
  };
  struct Ints {
    IntArray value;
    SOLV_NEWTYPE_VARIANT(Ints)
  };
  struct Float {
    float value = 0;
    SOLV_NEWTYPE_VARIANT(Float)
  };
  struct Int {
    std::uint32_t value = 0;
    SOLV_NEWTYPE_VARIANT(Int)
  };
  std::variant<Floats, Ints, Float, Int> value;
  SOLV_ENUM(LossArg)
};

// The loss arguments of a training request. The protocol leaves the order of a map
// open; the client writes the entries sorted by name (see `sorted_loss_args`), so the
// same arguments give the same bytes, JSON and debug text on every run.
using LossArgs = codec::TextMap<LossArg>;

// The arguments sorted by name; a repeated name keeps its last value.
LossArgs sorted_loss_args(std::vector<std::pair<std::string, LossArg>> args);

struct TrainRequest {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  std::vector<ImageToken> image_tokens;
  std::vector<float> loss_target;  // per-token weights of the loss
  std::string loss_qualifier;      // the name of the loss function
  std::optional<std::int64_t> adapter_idx;
  LossArgs loss_args;
  std::vector<std::uint32_t> cum_lens;  // sequence boundaries as cumulative token counts, from 0
  SOLV_RECORD(TrainRequest, model_tag, tokens, image_tokens, loss_target, loss_qualifier, adapter_idx, loss_args,
              cum_lens)
};

struct DeallocModelRequest {
  std::string model_tag;
  SOLV_RECORD(DeallocModelRequest, model_tag)
};

struct SerializedPythonRequest {
  std::string serialized_body;
  SOLV_RECORD(SerializedPythonRequest, serialized_body)
};

struct TokensOrString {
  struct Tokens {
    std::vector<std::uint32_t> value;
    SOLV_NEWTYPE_VARIANT(Tokens)
  };
  struct String {
    std::string value;
    SOLV_NEWTYPE_VARIANT(String)
  };
  std::variant<Tokens, String> value;
  SOLV_ENUM(TokensOrString)
};

struct EmbeddingRequest {
  std::string model_tag;
  TokensOrString tokens_or_str;
  std::optional<std::int64_t> adapter_idx;
  SOLV_RECORD(EmbeddingRequest, model_tag, tokens_or_str, adapter_idx)
};

struct EmbedImageRequest {
  std::optional<std::uint64_t> request_id;
  std::string model_tag;
  SharedImage image;  // sent as the bytes of a QOI file
  SOLV_RECORD(EmbedImageRequest, request_id, model_tag, image)
};

// The body of a request; the variant index is the binary tag, the name the JSON key.
struct Request {
  struct Forward {
    ::solvane::protocol::Forward value;
    SOLV_NEWTYPE_VARIANT(Forward)
  };
  struct Load {
    ::solvane::protocol::Load value;
    SOLV_NEWTYPE_VARIANT(Load)
  };
  struct OptimStep {
    ::solvane::protocol::OptimStep value;
    SOLV_NEWTYPE_VARIANT(OptimStep)
  };
  struct Save {
    ::solvane::protocol::Save value;
    SOLV_NEWTYPE_VARIANT(Save)
  };
  struct Signals {
    ::solvane::protocol::Signals value = ::solvane::protocol::Signals::Exit;
    SOLV_NEWTYPE_VARIANT(Signals)
  };
  struct Spawn {
    ::solvane::protocol::Spawn value;
    SOLV_NEWTYPE_VARIANT(Spawn)
  };
  struct AdapterSpawn {
    ::solvane::protocol::AdapterSpawn value;
    SOLV_NEWTYPE_VARIANT(AdapterSpawn)
  };
  struct AdapterSave {
    ::solvane::protocol::AdapterSave value;
    SOLV_NEWTYPE_VARIANT(AdapterSave)
  };
  struct AdapterLoad {
    ::solvane::protocol::AdapterLoad value;
    SOLV_NEWTYPE_VARIANT(AdapterLoad)
  };
  struct StringCreate {
    GenerateRequest value;
    SOLV_NEWTYPE_VARIANT(StringCreate)
  };
  struct TokenCreate {
    ::solvane::protocol::TokenCreate value;
    SOLV_NEWTYPE_VARIANT(TokenCreate)
  };
  struct TrainRequest {
    ::solvane::protocol::TrainRequest value;
    SOLV_NEWTYPE_VARIANT(TrainRequest)
  };
  struct DeallocModel {
    DeallocModelRequest value;
    SOLV_NEWTYPE_VARIANT(DeallocModel)
  };
  struct SerializedPython {
    SerializedPythonRequest value;
    SOLV_NEWTYPE_VARIANT(SerializedPython)
  };
  struct EmbeddingRequest {
    ::solvane::protocol::EmbeddingRequest value;
    SOLV_NEWTYPE_VARIANT(EmbeddingRequest)
  };
  struct FrontRequest {
    ::solvane::protocol::FrontRequest value;
    SOLV_NEWTYPE_VARIANT(FrontRequest)
  };
  struct EmbedImageRequest {
    ::solvane::protocol::EmbedImageRequest value;
    SOLV_NEWTYPE_VARIANT(EmbedImageRequest)
  };
  std::variant<Forward, Load, OptimStep, Save, Signals, Spawn, AdapterSpawn, AdapterSave, AdapterLoad, StringCreate,
               TokenCreate, TrainRequest, DeallocModel, SerializedPython, EmbeddingRequest, FrontRequest,
               EmbedImageRequest>
      value;
  SOLV_ENUM(Request)
};

// Appends the binary or JSON form of a request body. These fail only when an image
// field cannot be written as QOI; the reason is returned and the buffer must then be
// dropped, as it holds a partial body.
std::optional<std::string> encode_request_binary(const Request& request, codec::Bytes& out);
std::optional<std::string> encode_request_json(const Request& request, std::string& out);

// Why the request could not be encoded, if it could not: the first image field whose
// image QOI cannot carry. Checks the images without encoding anything, so callers can
// refuse such a request before it is queued, where only their own call fails.
std::optional<std::string> unencodable_request_reason(const Request& request);

// The pixel bytes of the request's images, which encoding turns into QOI.
std::size_t request_image_bytes(const Request& request);

// The codec error that encoding `request` in `format` would end in, reported by the
// caller that builds the request, before it is queued: the connection then only ever
// sees requests it can send, and a bad image fails that one call, not the session.
Result<void, CodecError> encode_request_check(const Request& request, WireFormat format);

// Debug texts of the records that error texts and log lines quote.
inline std::string debug_string(const Forward& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const OptimStep& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const Save& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const TokenCreate& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const TrainRequest& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const DeallocModelRequest& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const LossArg& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const FloatArray& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const IntArray& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(PostProcessor v, bool pretty = false) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
