// The Python callables of the model handles, the model builder, its spawn futures and
// SolvaneClient.model, each declared once (see python/callable_decl.hpp). The method tables,
// the argument binding and the type-stub records all take their names and parameters from here.
#pragma once

#include "python/callable_decl.hpp"

namespace solvane::model::decl {

using py::constructor;
using py::method;
using py::optional;

// ---- InferenceModel (TrainingModel inherits what it does not declare itself)

inline constexpr auto kGenerate = method("InferenceModel", "generate", {"thread"});
// Declarations without a parameter list take only the receiver; where there is one, arguments bind
// to these names, and extractors read them by position in this order.
inline constexpr auto kIsScalar = method("InferenceModel", "is_scalar");
inline constexpr auto kDealloc = method("InferenceModel", "dealloc");
inline constexpr auto kGenerateTokens = method("InferenceModel", "generate_tokens", {"thread"});
inline constexpr auto kTokenizeThread = method("InferenceModel", "tokenize_thread", {"thread"});
inline constexpr auto kDetokenizeThread = method("InferenceModel", "detokenize_thread", {"thread"});
inline constexpr auto kSerializeThread = method("InferenceModel", "serialize_thread", {"thread"});
inline constexpr auto kSerializeTokenizedThread = method("InferenceModel", "serialize_tokenized_thread", {"thread"});
inline constexpr auto kLogprobs = method("InferenceModel", "logprobs", {"thread"});
inline constexpr auto kLogprobsPerToken = method("InferenceModel", "logprobs_per_token", {"thread"});
inline constexpr auto kScore = method("InferenceModel", "score", {"thread"});
inline constexpr auto kScoreLastToken = method("InferenceModel", "score_last_token", {"thread"});
// Both raw calls name their argument prompt; RawStringCreate::run takes it as a string,
// RawTokenCreate::run as a list of uint32 token ids.
inline constexpr auto kRawStringCreate = method("InferenceModel", "raw_string_create", {"prompt"});
inline constexpr auto kRawTokenCreate = method("InferenceModel", "raw_token_create", {"prompt"});
// tool_uris is per call and goes into the request beside the create parameters, which can already
// hold the builder's list from ModelBuilder.tools.
inline constexpr auto kThreadWithTools = method("InferenceModel", "thread_with_tools", {"thread", "tool_uris"});
inline constexpr auto kTokenize = method("InferenceModel", "tokenize", {"data"});
inline constexpr auto kDetokenize = method("InferenceModel", "detokenize", {"data"});
inline constexpr auto kCharToTokenRewards = method("InferenceModel", "char_to_token_rewards", {"text", "char_rewards"});
inline constexpr auto kRawLogprobs = method("InferenceModel", "raw_logprobs", {"tokens"});
inline constexpr auto kInferenceGetBuilderArgs = method("InferenceModel", "get_builder_args");
// The three sampling setters are declared for InferenceModel here and again for TrainingModel
// below, under the same Python names; max_gen_len takes its value as max_num_tokens, which is also
// a key of the create-parameter dict.
inline constexpr auto kInferenceTopP = method("InferenceModel", "top_p", {"top_p"});
inline constexpr auto kInferenceTemperature = method("InferenceModel", "temperature", {"temperature"});
inline constexpr auto kInferenceMaxGenLen = method("InferenceModel", "max_gen_len", {"max_num_tokens"});

// ---- TrainingModel

inline constexpr auto kCloneInf = method("TrainingModel", "clone_inf");
inline constexpr auto kTrainingGetBuilderArgs = method("TrainingModel", "get_builder_args");
inline constexpr auto kOptimStep =
    method("TrainingModel", "optim_step", {"lr", "wd", "max_grad_norm", "skip_nan_gradients"});
inline constexpr auto kSave = method("TrainingModel", "save", {"model_name"});
inline constexpr auto kInf = method("TrainingModel", "inf");
inline constexpr auto kTrainLanguageModelling = method("TrainingModel", "train_language_modelling", {"thread"});
// After thread, each training loss lists its arguments in the field order of the matching Args
// struct in losses.hpp: here trajectory_logprobs, advantages and clip_range, as in PpoArgs.
inline constexpr auto kTrainPpo =
    method("TrainingModel", "train_ppo", {"thread", "trajectory_logprobs", "advantages", "clip_range"});
inline constexpr auto kTrainGrpo = method(
    "TrainingModel", "train_grpo",
    {"thread", "trajectory_logprobs", "reference_logprobs", "advantages", "clip_range", "kl_beta"});
// advantage is singular because GspoArgs keeps one value per sequence and sends it as given.
inline constexpr auto kTrainGspo = method(
    "TrainingModel", "train_gspo",
    {"thread", "trajectory_logprobs", "reference_logprobs", "advantage", "left_clip", "right_clip", "kl_beta"});
inline constexpr auto kTrainTrustRegionMse =
    method("TrainingModel", "train_trust_region_mse", {"thread", "targets", "clip_center", "clip_range"});
inline constexpr auto kTrainMsePerToken = method("TrainingModel", "train_mse_per_token", {"thread", "targets"});
// train_mse takes a single target value; train_mse_per_token above takes one per weighted
// position.
inline constexpr auto kTrainMse = method("TrainingModel", "train_mse", {"thread", "target"});
// Positive thread first here, though the request built by ranking_inputs puts the negative
// sequence first.
inline constexpr auto kTrainRanking = method("TrainingModel", "train_ranking", {"pos_thread", "neg_thread"});
// sample_pos, sample_neg and the two reference log-probs follow pos-before-neg; beta fills
// DpoArgs.beta.
inline constexpr auto kTrainDpo = method(
    "TrainingModel", "train_dpo", {"sample_pos", "sample_neg", "ref_logprobs_pos", "ref_logprobs_neg", "beta"});
// TrainingModel's own entries for the sampling setters, matching the InferenceModel ones in name
// and parameter.
inline constexpr auto kTrainingTopP = method("TrainingModel", "top_p", {"top_p"});
inline constexpr auto kTrainingTemperature = method("TrainingModel", "temperature", {"temperature"});
inline constexpr auto kTrainingMaxGenLen = method("TrainingModel", "max_gen_len", {"max_num_tokens"});

// ---- ModelBuilder, and SolvaneClient.model that makes one

// The defaults are values the text signature does not spell out.
inline constexpr auto kClientModel = method(
    "SolvaneClient", "model", {"path", optional("kv_cache_len", "..."), optional("tokens_to_generate", "...")});

// Each builder setter binds one argument at index 0 and returns a new builder, leaving the
// receiver as it was.
inline constexpr auto kTp = method("ModelBuilder", "tp", {"tp"});
inline constexpr auto kTools = method("ModelBuilder", "tools", {"tools"});
inline constexpr auto kApiKey = method("ModelBuilder", "api_key", {"api_key"});
// collecting gathers the keyword arguments under extra_params; set_extra_params reads them from
// bound.var_keywords.
inline constexpr auto kExtraParams = method("ModelBuilder", "extra_params").collecting("extra_params");
inline constexpr auto kIntoScoringModel = method("ModelBuilder", "into_scoring_model");
inline constexpr auto kWithAdapter = method("ModelBuilder", "with_adapter");
inline constexpr auto kToPythonDict = method("ModelBuilder", "to_python_dict");
// name and max_batch_size bind in this order; the inference spawn takes only a name.
inline constexpr auto kSpawnTrain = method("ModelBuilder", "spawn_train_with_progress", {"name", "max_batch_size"});
inline constexpr auto kSpawnInference = method("ModelBuilder", "spawn_inference_with_progress", {"name"});

// ---- The spawn futures

inline constexpr auto kTrainingAwaitProgress = method("SpawnTrainingFuture", "_await_progress");
// Both spawn futures declare get and _await_progress without parameters.
inline constexpr auto kTrainingGet = method("SpawnTrainingFuture", "get");
inline constexpr auto kInferenceAwaitProgress = method("SpawnInferenceFuture", "_await_progress");
inline constexpr auto kInferenceGet = method("SpawnInferenceFuture", "get");

}  // namespace solvane::model::decl
