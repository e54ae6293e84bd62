// Front requests: the lighter requests the service answers without touching a model's
// training state. Per-model ones name the model by its tag; general ones name none.
// Written by the client only, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/debug_text.hpp"
#include "codec/reflect.hpp"
#include "protocol/generation.hpp"
#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"

namespace solvane::protocol {

// Per-model request carrying raw text; model_tag names the model that answers it.
struct TokenizeRequest {
  std::string model_tag;
  std::string data;  // the text to tokenize
  SOLV_RECORD(TokenizeRequest, model_tag, data)
};

// Carries token identifiers instead of text. Like every per-model request, it names its model by
// model_tag.
struct DetokenizeRequest {
  std::string model_tag;
  std::vector<std::uint32_t> data;  // token identifiers
  SOLV_RECORD(DetokenizeRequest, model_tag, data)
};

// Works on a whole thread of turns instead of a single string.
struct TokenizeThreadRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  SOLV_RECORD(TokenizeThreadRequest, model_tag, turns)
};

// Only the model tag travels with this request.
struct GetStatsRequest {
  std::string model_tag;
  SOLV_RECORD(GetStatsRequest, model_tag)
};

// Each pair holds the turn first and its weight second.
struct SerializeStringThreadRequest {
  std::string model_tag;
  std::vector<WeightedTurn> turns;
  SOLV_RECORD(SerializeStringThreadRequest, model_tag, turns)
};

// The pairs here use std::pair of a tokenized turn and its weight, keeping the same turn-first
// order as WeightedTurn.
struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  std::vector<std::pair<TokenizedTurn, TurnWeight>> tokenized_turns;
  SOLV_RECORD(SerializeTokenizedThreadRequest, model_tag, tokenized_turns)
};

// Only the wire fields of GenerateParameters travel in create_params. stream is false unless it is
// set.
struct RecipeChatRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  GenerateParameters create_params;
  bool stream = false;
  SOLV_RECORD(RecipeChatRequest, model_tag, turns, create_params, stream)
};

// Has the same shape as RecipeChatRequest but with tokenized turns; the two are separate
// alternatives of FrontRequestWithTag.
struct RecipeTokenizedChatRequest {
  std::string model_tag;
  std::vector<TokenizedTurn> turns;
  GenerateParameters create_params;
  bool stream = false;
  SOLV_RECORD(RecipeTokenizedChatRequest, model_tag, turns, create_params, stream)
};

// Pairs a text with a list of floats. Nothing here checks that char_rewards has any particular
// length relative to text.
struct CharToTokenRewardsRequest {
  std::string model_tag;
  std::string text;
  std::vector<float> char_rewards;
  SOLV_RECORD(CharToTokenRewardsRequest, model_tag, text, char_rewards)
};

struct GetModelInfoRequest {
  std::string model_tag;
  SOLV_RECORD(GetModelInfoRequest, model_tag)
};

// The only request with no payload at all; it needs neither a model tag nor any other field.
struct SpawnedModelsRequest {
  SOLV_EMPTY_RECORD(SpawnedModelsRequest)
};

// Travels exactly as the chat request it wraps; only its debug text names it.
struct ThreadWithToolsRequest {
  RecipeChatRequest value;
  SOLV_NEWTYPE(ThreadWithToolsRequest)
};

// Names a grader by key instead of a model, and use_case may be absent.
struct GetGraderConfigRequest {
  std::string grader_key;
  std::optional<std::string> use_case;
  SOLV_RECORD(GetGraderConfigRequest, grader_key, use_case)
};

// Each alternative wraps one request record under its own name, so the chosen alternative tells
// the requests apart, not the payload type alone.
struct FrontRequestWithTag {
  struct Tokenize {
    TokenizeRequest value;
    SOLV_NEWTYPE_VARIANT(Tokenize)
  };
  struct Detokenize {
    DetokenizeRequest value;
    SOLV_NEWTYPE_VARIANT(Detokenize)
  };
  struct TokenizeThread {
    TokenizeThreadRequest value;
    SOLV_NEWTYPE_VARIANT(TokenizeThread)
  };
  struct GetStats {
    GetStatsRequest value;
    SOLV_NEWTYPE_VARIANT(GetStats)
  };
  struct SerializeStringThread {
    SerializeStringThreadRequest value;
    SOLV_NEWTYPE_VARIANT(SerializeStringThread)
  };
  struct SerializeTokenizedThread {
    SerializeTokenizedThreadRequest value;
    SOLV_NEWTYPE_VARIANT(SerializeTokenizedThread)
  };
  struct ChatRequest {
    RecipeChatRequest value;
    SOLV_NEWTYPE_VARIANT(ChatRequest)
  };
  struct TokenizedChatRequest {
    RecipeTokenizedChatRequest value;
    SOLV_NEWTYPE_VARIANT(TokenizedChatRequest)
  };
  struct CharToTokenRewards {
    CharToTokenRewardsRequest value;
    SOLV_NEWTYPE_VARIANT(CharToTokenRewards)
  };
  // This wrapper shares its name with the record it holds, so the member's type is spelled with
  // the full namespace to reach the outer record and not this struct.
  struct GetModelInfoRequest {
    ::solvane::protocol::GetModelInfoRequest value;
    SOLV_NEWTYPE_VARIANT(GetModelInfoRequest)
  };
  // Reordering these alternatives changes each one's std::variant index.
  std::variant<Tokenize, Detokenize, TokenizeThread, GetStats, SerializeStringThread, SerializeTokenizedThread,
               ChatRequest, TokenizedChatRequest, CharToTokenRewards, GetModelInfoRequest>
      value;
  SOLV_ENUM(FrontRequestWithTag)
};

// ThreadWithTools sits here even though the chat request it wraps carries a model_tag.
struct FrontRequestWithoutTag {
  struct SpawnedModels {
    SpawnedModelsRequest value;
    SOLV_NEWTYPE_VARIANT(SpawnedModels)
  };
  struct ThreadWithTools {
    ThreadWithToolsRequest value;
    SOLV_NEWTYPE_VARIANT(ThreadWithTools)
  };
  struct GetGraderConfig {
    GetGraderConfigRequest value;
    SOLV_NEWTYPE_VARIANT(GetGraderConfig)
  };
  std::variant<SpawnedModels, ThreadWithTools, GetGraderConfig> value;
  SOLV_ENUM(FrontRequestWithoutTag)
};

// The top level splits on whether a request names a model, so every FrontRequest is two variant
// levels deep: first ModelReq or GeneralReq, then the specific request.
struct FrontRequest {
  struct ModelReq {
    FrontRequestWithTag value;
    SOLV_NEWTYPE_VARIANT(ModelReq)
  };
  struct GeneralReq {
    FrontRequestWithoutTag value;
    SOLV_NEWTYPE_VARIANT(GeneralReq)
  };
  std::variant<ModelReq, GeneralReq> value;
  SOLV_ENUM(FrontRequest)
};

// Debug texts of the request records, quoted by the typed request calls when a reply
// of the wrong kind arrives.
std::string debug_string(const TokenizeRequest& v, bool pretty = false);
std::string debug_string(const DetokenizeRequest& v, bool pretty = false);
std::string debug_string(const TokenizeThreadRequest& v, bool pretty = false);
std::string debug_string(const SerializeStringThreadRequest& v, bool pretty = false);
std::string debug_string(const SerializeTokenizedThreadRequest& v, bool pretty = false);
std::string debug_string(const RecipeChatRequest& v, bool pretty = false);
std::string debug_string(const RecipeTokenizedChatRequest& v, bool pretty = false);
std::string debug_string(const CharToTokenRewardsRequest& v, bool pretty = false);
// This overload takes the namespace-level record, not the wrapper of the same name nested in
// FrontRequestWithTag.
std::string debug_string(const GetModelInfoRequest& v, bool pretty = false);
std::string debug_string(const ThreadWithToolsRequest& v, bool pretty = false);
std::string debug_string(const GetGraderConfigRequest& v, bool pretty = false);

}  // namespace solvane::protocol
