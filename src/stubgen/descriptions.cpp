/*
 * Holds a fixed table of one-line descriptions keyed by an owner class and a member name, and
 * finds an entry by an exact match of both keys. A class's own entry has an empty member and a
 * module function's has an empty owner, so one lookup serves classes, methods and functions. The
 * stub writer asks for every class and callable it writes, then walks the table and reports each
 * entry nothing asked for, so an entry must name something the stub emits. It also reports an
 * awaitable declared None whose text lacks "gives the empty tuple". Texts go verbatim between
 * triple double quotes, so none may contain that sequence or a backslash.
 */
#include "stubgen/descriptions.hpp"

#include <algorithm>
#include <array>

namespace solvane::stubgen {
namespace {

// What each callable sends to the service, what it gives back, and whether it must be awaited.
constexpr std::array kDescriptions = std::to_array<Description>({
    {"SolvaneError", "", "Raised when a call fails: the service, the connection or the call's own input (an image, an empty thread); the message says what failed."},
    {"", "get_client", "Opens a session with the service at addr; awaitable, gives the connected SolvaneClient."},

    {"JobArtifact", "", "An artifact a job registers: its id, name, kind, optional uri and extra metadata."},
    {"JobArtifact", "__new__", "Makes an artifact; the extra keyword arguments become its metadata."},
    {"JobArtifact", "__repr__", "The artifact's id, name, kind and uri as text."},

    {"EvalSample", "", "One graded evaluation sample: an interaction, its grades and its dataset key."},
    {"EvalSample", "__new__", "Makes a sample with a new id from an interaction, its grades and a dataset key."},
    {"EvalSample", "__repr__", "The sample's id, dataset key and number of grades as text."},

    {"EvalSampleInteraction", "", "The conversation of an evaluation sample and where it came from."},
    {"EvalSampleInteraction", "__new__", "Makes an interaction from a thread and an optional source."},
    {"EvalSampleInteraction", "__repr__", "The interaction's fields as text."},

    {"Grade", "", "A grader's verdict on a sample: a value, the grader's key and optional reasoning."},
    {"Grade", "__new__", "Makes a grade from its value, the grader's key and optional reasoning."},
    {"Grade", "__repr__", "The grade's fields as text."},

    {"EvaluationArtifactBase", "", "Base of evaluation artifacts: an artifact of kind eval that exports samples."},
    {"EvaluationArtifactBase", "__new__", "Makes an evaluation artifact; the extra keyword arguments become its metadata."},
    {"EvaluationArtifactBase", "samples_to_brevanto_json", "Each sample as one JSON line of the evaluation format; sends nothing."},
    {"EvaluationArtifactBase", "__repr__", "The artifact as text."},

    {"SolvaneClient", "", "A session with the service over one connection; get_client opens it, close ends it."},
    {"SolvaneClient", "model", "A ModelBuilder for the model at path (a URL keeps only its scheme and host); sends nothing until a spawn."},
    {"SolvaneClient", "__repr__", "The service address and the session id."},
    {"SolvaneClient", "close", "Closes the connection; calls still waiting fail."},
    {"SolvaneClient", "__enter__", "Returns the client itself, to be closed when the with block ends."},
    {"SolvaneClient", "__exit__", "Closes the connection at the end of a with block."},
    {"SolvaneClient", "session_id", "The id the service gave this session."},
    {"SolvaneClient", "get_grader_config", "Asks the service for a grader's configuration; awaitable, gives it as JSON text."},

    {"JobNotifier", "", "Reports a job's progress as lines written straight to standard output, not through sys.stdout; its stage notifiers print there too, whatever a subclass overrides."},
    {"JobNotifier", "__new__", "Makes a notifier that prints its reports."},
    {"JobNotifier", "set_monitoring_link", "Sets the monitoring link that later progress reports carry."},
    {"JobNotifier", "report_error", "Prints the job's error."},
    {"JobNotifier", "register_stages", "Prints the names of the job's stages."},
    {"JobNotifier", "register_artifact", "Prints an artifact of the job."},
    {"JobNotifier", "report_progress", "Prints the progress of a stage."},
    {"JobNotifier", "stage_notifier", "A StageNotifier for the named stage that prints its reports on standard output."},
    {"JobNotifier", "__repr__", "The notifier as text."},

    {"SolvaneJobNotifier", "", "Reports a job's progress to the service over a client's session."},
    {"SolvaneJobNotifier", "__new__", "Makes a notifier for the job job_id on the client's session."},
    {"SolvaneJobNotifier", "set_monitoring_link", "Sets the monitoring link that later progress reports carry."},
    {"SolvaneJobNotifier", "report_error", "Sends the job's error to the service."},
    {"SolvaneJobNotifier", "register_artifact", "Sends an artifact of the job to the service."},
    {"SolvaneJobNotifier", "register_stages", "Sends the job's stages to the service; stage_notifier accepts these names from now on."},
    {"SolvaneJobNotifier", "report_progress", "Sends the progress of a stage to the service; the name is not checked against the registered stages."},
    {"SolvaneJobNotifier", "stage_notifier", "A StageNotifier for a registered stage, reporting through this notifier."},
    {"SolvaneJobNotifier", "__repr__", "The notifier and its job id as text."},

    {"StageNotifier", "", "Reports the progress of one stage: printed for a JobNotifier, sent to the service for a SolvaneJobNotifier."},
    {"StageNotifier", "set_monitoring_link", "Sets the monitoring link that later progress reports carry."},
    {"StageNotifier", "report_progress", "Reports this stage's progress: a line on standard output, or a message to the service for a SolvaneJobNotifier's stage."},
    {"StageNotifier", "__repr__", "The stage and its monitoring link as text."},

    {"InferenceSettings", "", "The inference settings a spawn uses (for typing only)."},
    {"InferenceSettings", "__new__", "Settings with a key-value cache length and a generation budget."},
    {"InferenceSettings", "to_python_dict", "The settings as a dict."},

    {"ModelBuilder", "", "The settings for spawning a model; each setter returns a new builder."},
    {"ModelBuilder", "spawn_train_with_progress", "Asks the service to spawn the model for training; awaitable, gives a SpawnTrainingFuture."},
    {"ModelBuilder", "spawn_inference_with_progress", "Asks the service to spawn the model for inference; awaitable, gives a SpawnInferenceFuture."},
    {"ModelBuilder", "tp", "A new builder with the tensor-parallel degree set."},
    {"ModelBuilder", "tools", "A new builder with the tool addresses generation may use."},
    {"ModelBuilder", "api_key", "A new builder with the API key for the model's provider."},
    {"ModelBuilder", "into_scoring_model", "A new builder whose model gets a scalar head for scoring."},
    {"ModelBuilder", "with_adapter", "A new builder that spawns the model with LoRA adapters."},
    {"ModelBuilder", "extra_params", "A new builder with the keyword arguments as extra spawn parameters."},
    {"ModelBuilder", "to_python_dict", "The builder's settings as a dict."},

    {"SpawnInferenceFuture", "", "A spawn of an inference model under way."},
    {"SpawnInferenceFuture", "_await_progress", "Waits for the spawn's next progress report; awaitable, gives the fraction done."},
    {"SpawnInferenceFuture", "get", "Waits until the spawn is done; awaitable, gives the InferenceModel."},
    {"SpawnTrainingFuture", "", "A spawn of a training model under way."},
    {"SpawnTrainingFuture", "_await_progress", "Waits for the spawn's next progress report; awaitable, gives the fraction done."},
    {"SpawnTrainingFuture", "get", "Waits until the spawn is done; awaitable, gives the TrainingModel."},

    {"StatInstant", "", "A point in time of the usage statistics (for typing only)."},
    {"StatInstant", "stats_since", "The statistics between an earlier instant and this one."},
    {"StatDuration", "", "Usage statistics over a span of time (for typing only)."},
    {"StatDuration", "combine", "The statistics of both spans together."},

    {"SerializedThread", "", "A thread as the service serializes it (for typing only)."},

    {"StringThread", "", "A conversation: turns of a role and text or image content, with metadata."},
    {"StringThread", "__new__", "A thread of (role, content) pairs, or an empty thread."},
    {"StringThread", "from_fragments", "A thread from turns of content fragments; awaitable, as image addresses are fetched."},
    {"StringThread", "from_json", "A thread from its JSON text."},
    {"StringThread", "to_json", "The thread as JSON text."},
    {"StringThread", "with_metadata", "A thread of (role, content) pairs that carries the given metadata."},
    {"StringThread", "user", "A new thread with a user turn appended."},
    {"StringThread", "assistant", "A new thread with an assistant turn appended."},
    {"StringThread", "system", "A new thread with a system turn appended."},
    {"StringThread", "tool", "A new thread with a tool turn appended."},
    {"StringThread", "messages", "The turns as (role, text) pairs, leaving out a last assistant turn (the completion)."},
    {"StringThread", "completion", "The text of the last turn when it is an assistant turn, else None."},
    {"StringThread", "last_content", "The text of the last turn; SolvaneError when the thread is empty or that turn holds an image."},
    {"StringThread", "get_turns", "The turns as StringTurn tuples of role and text content (an image as <|image|>)."},
    {"StringThread", "get_fragments", "The turns with their content fragments, in the form from_fragments takes."},
    {"StringThread", "with_weight_all_assistant_turns", "A new thread that trains on every assistant turn."},
    {"StringThread", "with_weight_last_assistant_turn", "A new thread that trains on the last assistant turn only."},
    {"StringThread", "uuid", "The thread's UUID as text, or None when it has none."},
    {"StringThread", "__repr__", "The turns as text."},

    {"TokenizedThread", "", "A conversation as the model's token ids, with metadata."},
    {"TokenizedThread", "last_content", "The token ids of the last turn; SolvaneError when the thread is empty."},
    {"TokenizedThread", "turns", "The turns as TokenizedTurn tuples of role and token ids."},
    {"TokenizedThread", "len_last_turn", "The number of tokens of the last turn."},
    {"TokenizedThread", "get_turns", "The turns as TokenizedTurn tuples of role and token ids."},
    {"TokenizedThread", "with_weight_all_assistant_turns", "A new thread that trains on every assistant turn."},
    {"TokenizedThread", "with_weight_last_assistant_turn", "A new thread that trains on the last assistant turn only."},
    {"TokenizedThread", "uuid", "The thread's UUID as text, or None when it has none."},
    {"TokenizedThread", "__repr__", "The number of turns as text."},

    {"InferenceModel", "", "A handle on a spawned model for generation, tokenization and scoring."},
    {"InferenceModel", "generate", "Sends the thread for generation; awaitable, gives the thread with the model's answer appended."},
    {"InferenceModel", "is_scalar", "Whether the model has a scalar head (a scoring model)."},
    {"InferenceModel", "dealloc", "Asks the service to release the model (a repeated call sends nothing); awaitable, gives the empty tuple."},
    {"InferenceModel", "generate_tokens", "Sends the thread for generation; awaitable, gives the tokenized thread with the answer."},
    {"InferenceModel", "tokenize_thread", "Sends the thread to be tokenized; awaitable, gives the TokenizedThread."},
    {"InferenceModel", "detokenize_thread", "Sends the tokenized thread to be detokenized; awaitable, gives the StringThread."},
    {"InferenceModel", "serialize_thread", "Sends the thread to be serialized; awaitable, gives its token ids, image patches and weights."},
    {"InferenceModel", "serialize_tokenized_thread", "Sends the tokenized thread to be serialized; awaitable, gives token ids, image patches and weights."},
    {"InferenceModel", "logprobs", "Sends the thread for scoring; awaitable, gives the log-probability of its weighted tokens."},
    {"InferenceModel", "logprobs_per_token", "Sends the tokenized thread to be serialized, then its tokens for scoring; awaitable, gives the values at the positions of weight above 0 (not one per token) of the list 0.0 followed by the service's log-probabilities."},
    {"InferenceModel", "score", "Sends the tokenized thread to be serialized, then its tokens to the scalar head; awaitable, gives the service's scores at the positions of weight above 0 (not one per token)."},
    {"InferenceModel", "score_last_token", "Sends the thread to the scalar head; awaitable, gives the score of its last token."},
    {"InferenceModel", "raw_string_create", "Sends a text prompt for completion; awaitable, gives the completion text."},
    {"InferenceModel", "raw_token_create", "Sends a prompt of token ids for completion; awaitable, gives the generated token ids."},
    {"InferenceModel", "thread_with_tools", "Sends the thread to run with the given tools; awaitable, gives the resulting thread."},
    {"InferenceModel", "tokenize", "Sends a text to be tokenized; awaitable, gives its token ids."},
    {"InferenceModel", "detokenize", "Sends token ids to be detokenized; awaitable, gives the text."},
    {"InferenceModel", "char_to_token_rewards", "Sends a text with a reward per character; awaitable, gives a reward per token."},
    {"InferenceModel", "raw_logprobs", "Sends token ids for scoring; awaitable, gives 0.0 followed by every log-probability the service returns (one value more than the service sent)."},
    {"InferenceModel", "get_builder_args", "The settings the model was spawned with, as a dict."},
    {"InferenceModel", "top_p", "A new handle on the same model with top_p set for generation."},
    {"InferenceModel", "temperature", "A new handle on the same model with the sampling temperature set."},
    {"InferenceModel", "max_gen_len", "A new handle on the same model with the most tokens an answer may have."},

    {"TrainingModel", "", "A handle on a spawned model that also trains: losses, optimizer steps and saving."},
    {"TrainingModel", "clone_inf", "Asks the service for an inference copy of the model; awaitable, gives the InferenceModel."},
    {"TrainingModel", "get_builder_args", "The settings the model was spawned with, as a dict."},
    {"TrainingModel", "optim_step", "Sends an optimizer step; awaitable, gives the training logs of the step."},
    {"TrainingModel", "save", "Asks the service to save the model under model_name; awaitable, gives the saved model's name."},
    {"TrainingModel", "inf", "An inference-only handle on the same model with this handle's settings."},
    {"TrainingModel", "train_language_modelling", "Sends a language-modelling loss on the thread's weighted tokens; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_ppo", "Sends a PPO loss on the tokenized thread; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_grpo", "Sends a GRPO loss on the tokenized thread; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_gspo", "Sends a GSPO loss on the tokenized thread; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_trust_region_mse", "Sends a trust-region squared-error loss on the scalar head; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_mse_per_token", "Sends a squared-error loss per token on the scalar head; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_mse", "Sends a squared-error loss on the thread's last-token score; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_ranking", "Sends a ranking loss preferring pos_thread over neg_thread; awaitable, gives the empty tuple."},
    {"TrainingModel", "train_dpo", "Sends a DPO loss preferring sample_pos over sample_neg; awaitable, gives the empty tuple."},
    {"TrainingModel", "top_p", "A new handle on the same model with top_p set for generation."},
    {"TrainingModel", "temperature", "A new handle on the same model with the sampling temperature set."},
    {"TrainingModel", "max_gen_len", "A new handle on the same model with the most tokens an answer may have."},
});

}  // namespace

// The span covers the whole table in its written order, which is the order in which the stub
// writer lists entries that described nothing. std::to_array sizes the table from its initializer,
// so adding or removing an entry needs no count kept in step. The views point into string literals
// of static storage, so the span and its texts stay valid for the life of the program.
std::span<const Description> descriptions() { return kDescriptions; }

// Both keys must match exactly, byte for byte and case-sensitive. ("StringThread", "user") finds
// the method entry, ("StringThread", "") the class entry and ("", "get_client") the module
// function. ("Stringthread", "user") or ("", "StringThread") finds nothing. Entries are compared
// in table order and the first match is returned, so a later entry with the same pair would never
// be seen.
std::optional<std::string_view> find_description(std::string_view owner, std::string_view member) {
  // A linear scan over the table on every call. Member names such as "__repr__", "top_p" or
  // "get_builder_args" recur under several owners, so the owner takes part in every comparison.
  const auto* it = std::find_if(kDescriptions.begin(), kDescriptions.end(),
                                [&](const Description& d) { return d.owner == owner && d.member == member; });
  // A missing entry gives nullopt rather than an empty view, so a caller can tell it apart from an
  // entry with empty keys. The stub writer records such a name as undescribed and writes its def
  // with a bare "..." body.
  if (it == kDescriptions.end()) return std::nullopt;
  // The returned view refers to the static literal itself, so it stays valid after the call
  // returns.
  return it->text;
}

}  // namespace solvane::stubgen
