// The interface records of the module, one static registrar each. They are registered in the
// order of their definitions below (one translation unit, so the order is fixed); a reader
// walking a list sees them in the reverse order. Nothing refers to this file by name, so it is
// linked as an object file (not from an archive) into every binary that needs the lists.
#include <array>

#include "job/method_decls.hpp"
#include "model/method_decls.hpp"
#include "python/method_decls.hpp"
#include "python_stubs/declared.hpp"
#include "python_stubs/supplement.hpp"
#include "python_stubs/type_text.hpp"
#include "threads/method_decls.hpp"

namespace solvane::stubs {
namespace {

using namespace types;

// The declarations of the module's own callables: the records below take each one's name and
// kind from there, and their parameter names must be the declared ones.
namespace job_decl = job::decl;
namespace model_decl = model::decl;
namespace py_decl = py::decl;
namespace thread_decl = threads::decl;

// Builds the type text for a class from its name given as a template argument. The records below
// use it wherever a parameter, attribute or result is one of the module's own classes, for example
// cls<"StringThread">.
template <FixedName Name>
constexpr TypeTextProducer cls = type_text<Class<Name>>;
// Each class gets its identity producer from the address of class_identity instantiated for its
// name. A class record and the method record of the same class are both built with id<"Name">, so
// both carry the same producer.
template <FixedName Name>
constexpr ClassIdentityProducer id = &class_identity<Name>;

// Shorthands for the most common type texts. In these records, parameters that take a sequence use
// SequenceArg, while results and attributes use List. Compare the grades attribute of EvalSample
// (List) with its constructor parameter (SequenceArg).
constexpr TypeTextProducer kInt = type_text<Int>;
constexpr TypeTextProducer kFloat = type_text<Float>;
constexpr TypeTextProducer kStr = type_text<Str>;
constexpr TypeTextProducer kBool = type_text<Bool>;
constexpr TypeTextProducer kNone = type_text<NoResult>;
constexpr TypeTextProducer kAny = type_text<Any>;
constexpr TypeTextProducer kDict = type_text<PyDict>;
constexpr TypeTextProducer kOptStr = type_text<Optional<Str>>;
constexpr TypeTextProducer kOptInt = type_text<Optional<Int>>;
constexpr TypeTextProducer kStrSeq = type_text<SequenceArg<Str>>;
constexpr TypeTextProducer kIntSeq = type_text<SequenceArg<Int>>;
constexpr TypeTextProducer kFloatSeq = type_text<SequenceArg<Float>>;
constexpr TypeTextProducer kIntList = type_text<List<Int>>;
constexpr TypeTextProducer kFloatList = type_text<List<Float>>;
constexpr TypeTextProducer kAnyList = type_text<List<Any>>;
using StrPair = Tuple<Str, Str>;

// Parameter forms: `arg` for methods without an explicit signature, the others for the
// methods and the function that have one.
constexpr ParameterDescription arg(std::string_view name, TypeTextProducer type) {
  // The None form counts as required when it is checked against a declaration: form_fits accepts
  // None and Plain only where the declared parameter is required. So an arg parameter passed to
  // method(decl, ...) must be a required parameter there.
  return {name, ParameterForm::None, nullptr, type};
}
constexpr ParameterDescription plain(std::string_view name, TypeTextProducer type) {
  // Plain also means required, but the record says so explicitly. There is no default text, so the
  // producer is null.
  return {name, ParameterForm::Plain, nullptr, type};
}
constexpr ParameterDescription defaulted(std::string_view name, TypeTextProducer type,
                                         DefaultTextProducer default_text) {
  // The default text goes in before the type in the record, the reverse of this helper's argument
  // order. form_fits accepts WithDefault only where the declared parameter is optional.
  return {name, ParameterForm::WithDefault, default_text, type};
}
constexpr ParameterDescription keywords(std::string_view name) {
  // A keyword collector always has the type text Optional<PyDict>. agrees accepts it only as the
  // last parameter, and only under the name the declaration gives var_keywords. Anywhere else it
  // stays among the counted parameters, where form_fits rejects it.
  return {name, ParameterForm::KeywordCollector, nullptr, type_text<Optional<PyDict>>};
}

// An attribute record with an empty doc string and a null producer in its fourth field.
constexpr AttributeDescription attr(std::string_view name, TypeTextProducer type) { return {name, type, "", nullptr, {}}; }

// These plain overloads build a record from a literal name and are checked against nothing. Used
// here for repr and for the methods of InferenceSettings, StatInstant and StatDuration.
constexpr MethodDescription method(std::string_view name, std::span<const ParameterDescription> params,
                                   TypeTextProducer returns, MethodKind kind = MethodKind::Instance) {
  return {name, params, returns, "", kind, false, {}, {}};
}
// Same as method, but with the async flag set to true.
constexpr MethodDescription async_method(std::string_view name, std::span<const ParameterDescription> params,
                                         TypeTextProducer returns, MethodKind kind = MethodKind::Instance) {
  // The async flag is the sixth field. The last two fields stay empty, as in method.
  return {name, params, returns, "", kind, true, {}, {}};
}
// A constructor is recorded under the name "__new__" with kind Constructor. Only InferenceSettings
// uses this unchecked form; the other constructors come from their declarations.
constexpr MethodDescription constructor(std::span<const ParameterDescription> params, TypeTextProducer returns) {
  // Goes through the unchecked method overload, so nothing ties these parameters to a declaration.
  return method("__new__", params, returns, MethodKind::Constructor);
}
// Every repr entry is the same record: no parameters, a str result, and no declaration to check.
constexpr MethodDescription repr() { return method("__repr__", {}, kStr); }

// The same for a callable of the module, from its declaration.
template <std::size_t N>
consteval MethodDescription method(const py::CallableDecl<N>& decl, std::span<const ParameterDescription> params,
                                   TypeTextProducer returns) {
  // A CallableDecl as the first argument selects this consteval overload. The name and kind come
  // from the declaration, a declaration of kind Function is refused, and the parameters must agree
  // with it, otherwise the build fails.
  return declared_method(decl, params, returns, false);
}
template <std::size_t N>
consteval MethodDescription async_method(const py::CallableDecl<N>& decl,
                                         std::span<const ParameterDescription> params, TypeTextProducer returns) {
  // The async counterpart. Apart from the async flag, the checks are the same as for method.
  return declared_method(decl, params, returns, true);
}

// A class record whose readable and writable attributes are the same list.
constexpr ClassRecord class_record(std::string_view name, std::span<const AttributeDescription> attributes,
                                   ClassIdentityProducer identity, std::span<const TypeTextProducer> bases = {}) {
  // Passes the same span as both the readable and the writable attributes, with an empty doc
  // string. Bases default to none.
  return {name, {}, "", attributes, attributes, bases, identity, {}};
}

constexpr MethodRecord method_record(ClassIdentityProducer identity, std::span<const MethodDescription> methods,
                                     std::span<const AttributeDescription> getters = {}) {
  // Getters are read-only attributes kept in the method record, separate from the class's
  // attribute list. EvaluationArtifactBase and StatDuration use them.
  return {identity, {}, getters, {}, methods};
}

// ---- JobArtifact

constexpr std::array kJobArtifactAttributes{attr("id", kStr), attr("name", kStr), attr("kind", kStr),
                                            attr("uri", kOptStr)};
constexpr ClassRecord kJobArtifactClass = class_record("JobArtifact", kJobArtifactAttributes, id<"JobArtifact">);
// Declared const, not constexpr: a Registrar is built at static initialisation, whereas the record
// it takes is a compile-time constant.
const Registrar<ClassRecord> g_job_artifact_class{kJobArtifactClass};

// Checked against kJobArtifactNew as follows. collects is true, so py_kwargs must be the
// declaration's var_keywords and is stripped. Four parameters remain, so N must be 4: id, name and
// kind required, and uri optional.
constexpr std::array kJobArtifactNew{plain("id", kStr), plain("name", kStr), plain("kind", kStr),
                                     defaulted("uri", kOptStr, default_none), keywords("py_kwargs")};
// This array is constexpr, so the consteval method call runs at compile time. A record that
// disagrees with job_decl::kJobArtifactNew stops the build right here.
constexpr std::array kJobArtifactMethods{method(job_decl::kJobArtifactNew, kJobArtifactNew, cls<"JobArtifact">), repr()};
constexpr MethodRecord kJobArtifactMethodRecord = method_record(id<"JobArtifact">, kJobArtifactMethods);
const Registrar<MethodRecord> g_job_artifact_methods{kJobArtifactMethodRecord};

// ---- EvalSample

constexpr std::array kEvalSampleAttributes{attr("interaction", cls<"EvalSampleInteraction">),
                                           attr("grades", type_text<List<Class<"Grade">>>),
                                           attr("dataset_key", kStr), attr("id", kStr)};
constexpr ClassRecord kEvalSampleClass = class_record("EvalSample", kEvalSampleAttributes, id<"EvalSample">);
const Registrar<ClassRecord> g_eval_sample_class{kEvalSampleClass};

// All three use the None form, so kSampleNew must declare interaction, grades and dataset_key as
// required, in this order, with no keyword collector. The id attribute is not a constructor
// parameter.
constexpr std::array kEvalSampleNew{arg("interaction", cls<"EvalSampleInteraction">),
                                    arg("grades", type_text<SequenceArg<Class<"Grade">>>),
                                    arg("dataset_key", kStr)};
// The result type is the class itself; repr is appended without any check.
constexpr std::array kEvalSampleMethods{method(job_decl::kSampleNew, kEvalSampleNew, cls<"EvalSample">), repr()};
constexpr MethodRecord kEvalSampleMethodRecord = method_record(id<"EvalSample">, kEvalSampleMethods);
const Registrar<MethodRecord> g_eval_sample_methods{kEvalSampleMethodRecord};

// ---- EvalSampleInteraction

constexpr std::array kInteractionAttributes{attr("thread", cls<"StringThread">), attr("source", kOptStr)};
// The class of the interaction attribute of EvalSample.
constexpr ClassRecord kInteractionClass =
    class_record("EvalSampleInteraction", kInteractionAttributes, id<"EvalSampleInteraction">);
const Registrar<ClassRecord> g_interaction_class{kInteractionClass};

// thread must be declared required and source optional. Its default text comes from default_none.
constexpr std::array kInteractionNew{plain("thread", cls<"StringThread">), defaulted("source", kOptStr, default_none)};
constexpr std::array kInteractionMethods{method(job_decl::kInteractionNew, kInteractionNew, cls<"EvalSampleInteraction">), repr()};
constexpr MethodRecord kInteractionMethodRecord = method_record(id<"EvalSampleInteraction">, kInteractionMethods);
const Registrar<MethodRecord> g_interaction_methods{kInteractionMethodRecord};

// ---- Grade (class record only)

constexpr std::array kGradeAttributes{attr("value", kFloat), attr("grader_key", kStr), attr("reasoning", kOptStr)};
// Only the class record is registered for Grade. Its constructor and repr are in kGradeMethods
// near the end, outside the registered lists.
constexpr ClassRecord kGradeClass = class_record("Grade", kGradeAttributes, id<"Grade">);
const Registrar<ClassRecord> g_grade_class{kGradeClass};

// ---- EvaluationArtifactBase

constexpr std::array kEvaluationArtifactAttributes{attr("artifact", cls<"JobArtifact">)};
// The only stored attribute is artifact. The artifact's id, name, kind and uri appear as getters
// in the method record instead.
constexpr ClassRecord kEvaluationArtifactClass =
    class_record("EvaluationArtifactBase", kEvaluationArtifactAttributes, id<"EvaluationArtifactBase">);
const Registrar<ClassRecord> g_evaluation_artifact_class{kEvaluationArtifactClass};

// These getters are passed to method_record as its read-only attributes, so they never enter the
// class record's attribute lists.
constexpr std::array kEvaluationArtifactGetters{attr("id", kStr), attr("name", kStr), attr("kind", kStr),
                                                attr("uri", kOptStr)};
// The parameter order name, uri, id differs from the one of JobArtifact. It must match
// kEvaluationArtifactNew exactly, because agrees compares the names position by position.
constexpr std::array kEvaluationArtifactNew{plain("name", kStr), plain("uri", kStr), plain("id", kStr),
                                            keywords("py_kwargs")};
// Takes a sequence of EvalSample; its record below gives List<Str> as the result.
constexpr std::array kSamplesToJson{arg("samples", type_text<SequenceArg<Class<"EvalSample">>>)};
constexpr std::array kEvaluationArtifactMethods{
    method(job_decl::kEvaluationArtifactNew, kEvaluationArtifactNew, cls<"EvaluationArtifactBase">),
    method(job_decl::kSamplesToJson, kSamplesToJson, type_text<List<Str>>), repr()};
constexpr MethodRecord kEvaluationArtifactMethodRecord =
    method_record(id<"EvaluationArtifactBase">, kEvaluationArtifactMethods, kEvaluationArtifactGetters);
const Registrar<MethodRecord> g_evaluation_artifact_methods{kEvaluationArtifactMethodRecord};

// ---- SolvaneClient and get_client

constexpr ClassRecord kClientClass = class_record("SolvaneClient", {}, id<"SolvaneClient">);
const Registrar<ClassRecord> g_client_class{kClientClass};

// addr and num_gpus are required and the four after them default to None. With no keyword
// collector, kGetClient must declare exactly these six names.
constexpr std::array kGetClientParams{
    plain("addr", kStr),
    plain("num_gpus", kInt),
    defaulted("api_key", kOptStr, default_none),
    defaulted("use_case", kOptStr, default_none),
    defaulted("compute_pool", kOptStr, default_none),
    defaulted("default_headers", type_text<Optional<MappingArg<Str, Str>>>, default_none)};
// declared_function refuses any declaration whose kind is not Function. Because this is a
// constexpr initialiser, that refusal, like any parameter mismatch, fails the build.
constexpr FunctionRecord kGetClient = declared_function(py_decl::kGetClient, kGetClientParams, cls<"SolvaneClient">, true);
const Registrar<FunctionRecord> g_get_client{kGetClient};

// The default texts are produced from the numbers given as default_number's template arguments.
// Both parameters must be declared optional in kClientModel.
constexpr std::array kClientModel{plain("path", kStr), defaulted("kv_cache_len", kInt, default_number<131072>),
                                  defaulted("tokens_to_generate", kInt, default_number<2048>)};
// When the declaration of kClientEnter is of kind Method, agrees drops a leading slf, so that
// declaration lists no parameters. Otherwise it must list slf itself.
constexpr std::array kClientEnter{arg("slf", cls<"SolvaneClient">)};
// The names must match the declaration literally, leading underscores included.
constexpr std::array kClientExit{arg("_exc_type", kAny), arg("_exc_value", kAny), arg("_traceback", kAny)};
constexpr std::array kGraderConfig{arg("grader_key", kStr)};
// Lists the client's methods. Model, close, enter, exit and session_id are synchronous; only the
// grader configuration is async. Each entry except repr is checked against its declaration.
constexpr std::array kClientMethods{method(model_decl::kClientModel, kClientModel, cls<"ModelBuilder">),
                                    repr(),
                                    method(py_decl::kClientClose, {}, kNone),
                                    method(py_decl::kClientEnter, kClientEnter, cls<"SolvaneClient">),
                                    method(py_decl::kClientExit, kClientExit, kNone),
                                    method(py_decl::kClientSessionId, {}, kStr),
                                    async_method(py_decl::kGetGraderConfig, kGraderConfig, kStr)};
constexpr MethodRecord kClientMethodRecord = method_record(id<"SolvaneClient">, kClientMethods);
const Registrar<MethodRecord> g_client_methods{kClientMethodRecord};

// ---- Job notifiers

constexpr ClassRecord kJobNotifierClass = class_record("JobNotifier", {}, id<"JobNotifier">);
const Registrar<ClassRecord> g_job_notifier_class{kJobNotifierClass};

// A one-element base list, given to SolvaneJobNotifier below as its base classes.
constexpr std::array kJobNotifierBases{cls<"JobNotifier">};
constexpr ClassRecord kServiceNotifierClass =
    class_record("SolvaneJobNotifier", {}, id<"SolvaneJobNotifier">, kJobNotifierBases);
const Registrar<ClassRecord> g_service_notifier_class{kServiceNotifierClass};

// Both parameters have the None form, so both must be required in kServiceNew. The record gives
// the constructor's result as a tuple of the subclass and JobNotifier.
constexpr std::array kServiceNotifierNew{arg("client", cls<"SolvaneClient">), arg("job_id", kStr)};
constexpr std::array kMonitoringLink{arg("monitoring_link", kStr)};
constexpr std::array kReportError{arg("error", kStr)};
constexpr std::array kRegisterArtifact{arg("artifact", cls<"JobArtifact">)};
constexpr std::array kRegisterStages{arg("stages", kStrSeq)};
// Only stage is required. The other four must be optional in the declaration. The console notifier
// at the end reuses this list against its own declaration.
constexpr std::array kReportProgress{plain("stage", kStr), defaulted("tot_num_samples", kOptInt, default_none),
                                     defaulted("processed_num_samples", kOptInt, default_none),
                                     defaulted("monitoring_link", kOptStr, default_none),
                                     defaulted("checkpoints", type_text<Optional<SequenceArg<Str>>>, default_none)};
constexpr std::array kStageArg{arg("stage", kStr)};
// The service notifier's methods, each checked against its declaration in job_decl.
constexpr std::array kServiceNotifierMethods{
    method(job_decl::kServiceNew, kServiceNotifierNew,
           type_text<Tuple<Class<"SolvaneJobNotifier">, Class<"JobNotifier">>>),
    method(job_decl::kServiceSetMonitoringLink, kMonitoringLink, kNone),
    method(job_decl::kServiceReportError, kReportError, kNone),
    method(job_decl::kServiceRegisterArtifact, kRegisterArtifact, kNone),
    method(job_decl::kServiceRegisterStages, kRegisterStages, kNone),
    method(job_decl::kServiceReportProgress, kReportProgress, kNone),
    method(job_decl::kServiceStageNotifier, kStageArg, cls<"StageNotifier">),
    repr()};
// Keyed by the SolvaneJobNotifier identity, not the JobNotifier one.
constexpr MethodRecord kServiceNotifierMethodRecord = method_record(id<"SolvaneJobNotifier">, kServiceNotifierMethods);
const Registrar<MethodRecord> g_service_notifier_methods{kServiceNotifierMethodRecord};

// Registered as a class only. Its methods are in kStageNotifierMethods, outside the registered
// lists.
constexpr ClassRecord kStageNotifierClass = class_record("StageNotifier", {}, id<"StageNotifier">);
const Registrar<ClassRecord> g_stage_notifier_class{kStageNotifierClass};

// ---- InferenceSettings (typing only)

constexpr ClassRecord kInferenceSettingsClass = class_record("InferenceSettings", {}, id<"InferenceSettings">);
const Registrar<ClassRecord> g_inference_settings_class{kInferenceSettingsClass};

// The unchecked constructor helper; both parameters use the None form.
constexpr std::array kInferenceSettingsNew{arg("kv_cache_len", kInt), arg("tokens_to_generate", kInt)};
constexpr std::array kInferenceSettingsMethods{constructor(kInferenceSettingsNew, cls<"InferenceSettings">),
                                               method("to_python_dict", {}, kDict)};
constexpr MethodRecord kInferenceSettingsMethodRecord =
    method_record(id<"InferenceSettings">, kInferenceSettingsMethods);
const Registrar<MethodRecord> g_inference_settings_methods{kInferenceSettingsMethodRecord};

// ---- ModelBuilder and the spawn futures

constexpr ClassRecord kBuilderClass = class_record("ModelBuilder", {}, id<"ModelBuilder">);
const Registrar<ClassRecord> g_builder_class{kBuilderClass};
constexpr ClassRecord kSpawnInferenceClass = class_record("SpawnInferenceFuture", {}, id<"SpawnInferenceFuture">);
const Registrar<ClassRecord> g_spawn_inference_class{kSpawnInferenceClass};
constexpr ClassRecord kSpawnTrainingClass = class_record("SpawnTrainingFuture", {}, id<"SpawnTrainingFuture">);
const Registrar<ClassRecord> g_spawn_training_class{kSpawnTrainingClass};

// Each future has two async methods without parameters: one gives a float progress value, the
// other the spawned model handle.
constexpr std::array kSpawnTrainingMethods{async_method(model_decl::kTrainingAwaitProgress, {}, kFloat),
                                           async_method(model_decl::kTrainingGet, {}, cls<"TrainingModel">)};
constexpr MethodRecord kSpawnTrainingMethodRecord = method_record(id<"SpawnTrainingFuture">, kSpawnTrainingMethods);
const Registrar<MethodRecord> g_spawn_training_methods{kSpawnTrainingMethodRecord};

constexpr std::array kSpawnInferenceMethods{async_method(model_decl::kInferenceAwaitProgress, {}, kFloat),
                                            async_method(model_decl::kInferenceGet, {}, cls<"InferenceModel">)};
constexpr MethodRecord kSpawnInferenceMethodRecord =
    method_record(id<"SpawnInferenceFuture">, kSpawnInferenceMethods);
const Registrar<MethodRecord> g_spawn_inference_methods{kSpawnInferenceMethodRecord};

// Used by the spawn_train record: name and max_batch_size, both required in the declaration.
constexpr std::array kSpawnTrain{arg("name", kStr), arg("max_batch_size", kInt)};
constexpr std::array kSpawnInference{arg("name", kStr)};
constexpr std::array kTp{arg("tp", kInt)};
constexpr std::array kTools{arg("tools", kStrSeq)};
constexpr std::array kApiKey{arg("api_key", kStr)};
// A record with only a collector. agrees strips it, so kExtraParams must declare var_keywords as
// extra_params and no other parameter.
constexpr std::array kExtraParams{keywords("extra_params")};
// Every builder setter returns the builder, so the calls can be chained. The two spawn methods are
// async and return the futures registered above.
constexpr std::array kBuilderMethods{
    async_method(model_decl::kSpawnTrain, kSpawnTrain, cls<"SpawnTrainingFuture">),
    async_method(model_decl::kSpawnInference, kSpawnInference, cls<"SpawnInferenceFuture">),
    method(model_decl::kTp, kTp, cls<"ModelBuilder">),
    method(model_decl::kTools, kTools, cls<"ModelBuilder">),
    method(model_decl::kApiKey, kApiKey, cls<"ModelBuilder">),
    method(model_decl::kIntoScoringModel, {}, cls<"ModelBuilder">),
    method(model_decl::kWithAdapter, {}, cls<"ModelBuilder">),
    method(model_decl::kExtraParams, kExtraParams, cls<"ModelBuilder">),
    method(model_decl::kToPythonDict, {}, kDict)};
// Registered after the future records, so a reader walking the list meets it before them.
constexpr MethodRecord kBuilderMethodRecord = method_record(id<"ModelBuilder">, kBuilderMethods);
const Registrar<MethodRecord> g_builder_methods{kBuilderMethodRecord};

// ---- StatInstant and StatDuration (typing only)

constexpr ClassRecord kStatInstantClass = class_record("StatInstant", {}, id<"StatInstant">);
const Registrar<ClassRecord> g_stat_instant_class{kStatInstantClass};

constexpr std::array kStatsSince{arg("other", cls<"StatInstant">)};
// stats_since takes another StatInstant and gives a StatDuration.
constexpr std::array kStatInstantMethods{method("stats_since", kStatsSince, cls<"StatDuration">)};
constexpr MethodRecord kStatInstantMethodRecord = method_record(id<"StatInstant">, kStatInstantMethods);
const Registrar<MethodRecord> g_stat_instant_methods{kStatInstantMethodRecord};

constexpr ClassRecord kStatDurationClass = class_record("StatDuration", {}, id<"StatDuration">);
const Registrar<ClassRecord> g_stat_duration_class{kStatDurationClass};

// Read-only getters of StatDuration: a duration and token counts, plus per-second rates as floats.
// They go into the method record; the class record stays without attributes.
constexpr std::array kStatDurationGetters{
    attr("duration_sec", kFloat),           attr("num_input_tokens", kInt),
    attr("num_output_tokens", kInt),        attr("num_trained_tokens", kInt),
    attr("num_input_tokens_per_s", kFloat), attr("num_output_tokens_per_s", kFloat),
    attr("num_trained_tokens_per_s", kFloat)};
constexpr std::array kCombine{arg("other", cls<"StatDuration">)};
// combine takes another StatDuration and returns a StatDuration.
constexpr std::array kStatDurationMethods{method("combine", kCombine, cls<"StatDuration">)};
constexpr MethodRecord kStatDurationMethodRecord =
    method_record(id<"StatDuration">, kStatDurationMethods, kStatDurationGetters);
const Registrar<MethodRecord> g_stat_duration_methods{kStatDurationMethodRecord};

// ---- Threads

constexpr ClassRecord kSerializedThreadClass = class_record("SerializedThread", {}, id<"SerializedThread">);
const Registrar<ClassRecord> g_serialized_thread_class{kSerializedThreadClass};

// Three variants with empty doc strings, named after the three thread classes.
constexpr std::array kThreadVariants{EnumVariant{"StringThread", ""}, EnumVariant{"TokenizedThread", ""},
                                     EnumVariant{"SerializedThread", ""}};
// The enum record has its own identity producer and an empty doc string.
constexpr EnumRecord kThreadEnum{id<"Thread">, "Thread", {}, "", kThreadVariants};
const Registrar<EnumRecord> g_thread_enum{kThreadEnum};

// One attribute list shared by the class records of StringThread and TokenizedThread.
constexpr std::array kMetadataAttribute{attr("metadata", kAny)};
constexpr ClassRecord kStringThreadClass = class_record("StringThread", kMetadataAttribute, id<"StringThread">);
const Registrar<ClassRecord> g_string_thread_class{kStringThreadClass};

constexpr TypeTextProducer kStrPairSeq = type_text<SequenceArg<StrPair>>;
// The constructor's only parameter, turns, must be declared optional, with a default text from
// default_none.
constexpr std::array kStringThreadNew{
    defaulted("turns", type_text<Optional<SequenceArg<StrPair>>>, default_none)};
// raw_turns is a sequence of pairs. Each pair is a string and a sequence of string-to-string
// mappings.
constexpr std::array kFromFragments{
    arg("raw_turns", type_text<SequenceArg<Tuple<Str, SequenceArg<MappingArg<Str, Str>>>>>), arg("metadata", kAny)};
constexpr std::array kFromJson{arg("json_str", kStr)};
constexpr std::array kWithMetadata{arg("turns", kStrPairSeq), arg("metadata", kAny)};
constexpr std::array kContent{arg("content", kStr)};
// Includes the per-role builders user, assistant, system and tool. All four share kContent and
// return a StringThread.
constexpr std::array kStringThreadMethods{
    method(thread_decl::kStringThreadNew, kStringThreadNew, cls<"StringThread">),
    async_method(thread_decl::kFromFragments, kFromFragments, cls<"StringThread">),
    method(thread_decl::kFromJson, kFromJson, cls<"StringThread">),
    method(thread_decl::kToJson, {}, kStr),
    method(thread_decl::kWithMetadata, kWithMetadata, cls<"StringThread">),
    method(thread_decl::kUser, kContent, cls<"StringThread">),
    method(thread_decl::kAssistant, kContent, cls<"StringThread">),
    method(thread_decl::kSystem, kContent, cls<"StringThread">),
    method(thread_decl::kTool, kContent, cls<"StringThread">),
    method(thread_decl::kMessages, {}, type_text<List<StrPair>>),
    method(thread_decl::kCompletion, {}, kOptStr),
    method(thread_decl::kStringLastContent, {}, kStr),
    method(thread_decl::kStringGetTurns, {}, kAnyList),
    method(thread_decl::kGetFragments, {}, kAny),
    method(thread_decl::kStringWeightAll, {}, cls<"StringThread">),
    method(thread_decl::kStringWeightLast, {}, cls<"StringThread">),
    method(thread_decl::kStringUuid, {}, kOptStr),
    repr()};
constexpr MethodRecord kStringThreadMethodRecord = method_record(id<"StringThread">, kStringThreadMethods);
const Registrar<MethodRecord> g_string_thread_methods{kStringThreadMethodRecord};

constexpr ClassRecord kTokenizedThreadClass =
    class_record("TokenizedThread", kMetadataAttribute, id<"TokenizedThread">);
const Registrar<ClassRecord> g_tokenized_thread_class{kTokenizedThreadClass};

// Content and turns come back as lists of ints or of Any, since these threads hold tokens.
constexpr std::array kTokenizedThreadMethods{
    method(thread_decl::kTokenizedLastContent, {}, kIntList),
    method(thread_decl::kTurns, {}, kAnyList),
    method(thread_decl::kLenLastTurn, {}, kInt),
    method(thread_decl::kTokenizedGetTurns, {}, kAnyList),
    method(thread_decl::kTokenizedWeightAll, {}, cls<"TokenizedThread">),
    method(thread_decl::kTokenizedWeightLast, {}, cls<"TokenizedThread">),
    method(thread_decl::kTokenizedUuid, {}, kOptStr),
    repr()};
constexpr MethodRecord kTokenizedThreadMethodRecord = method_record(id<"TokenizedThread">, kTokenizedThreadMethods);
const Registrar<MethodRecord> g_tokenized_thread_methods{kTokenizedThreadMethodRecord};

// ---- Model handles

constexpr std::array kInferenceModelBases{cls<"InferenceModel">};
constexpr ClassRecord kTrainingModelClass =
    class_record("TrainingModel", {}, id<"TrainingModel">, kInferenceModelBases);
const Registrar<ClassRecord> g_training_model_class{kTrainingModelClass};
constexpr ClassRecord kInferenceModelClass = class_record("InferenceModel", {}, id<"InferenceModel">);
const Registrar<ClassRecord> g_inference_model_class{kInferenceModelClass};

// The thread parameter lists shared by the model methods.
constexpr std::array kStringThreadArg{arg("thread", cls<"StringThread">)};
constexpr std::array kTokenizedThreadArg{arg("thread", cls<"TokenizedThread">)};
// (token ids, image patches as (index, values) pairs, weights)
constexpr TypeTextProducer kSerialized =
    type_text<Tuple<List<Int>, List<Tuple<Int, List<Float>>>, List<Float>>>;
// Raw prompts: kPrompt takes a string and kTokenPrompt a sequence of ints.
constexpr std::array kPrompt{arg("prompt", kStr)};
constexpr std::array kTokenPrompt{arg("prompt", kIntSeq)};
constexpr std::array kThreadWithTools{arg("thread", cls<"StringThread">), arg("tool_uris", kStrSeq)};
constexpr std::array kTextData{arg("data", kStr)};
constexpr std::array kTokenData{arg("data", kIntSeq)};
// text and char_rewards must keep this order in kCharToTokenRewards.
constexpr std::array kCharRewards{arg("text", kStr), arg("char_rewards", kFloatSeq)};
constexpr std::array kTokens{arg("tokens", kIntSeq)};
constexpr std::array kTopP{arg("top_p", kFloat)};
constexpr std::array kTemperature{arg("temperature", kFloat)};
constexpr std::array kMaxGenLen{arg("max_num_tokens", kInt)};
// Most of these methods are async. is_scalar, the builder args and the three sampling setters are
// synchronous. The setters return an InferenceModel.
constexpr std::array kInferenceModelMethods{
    async_method(model_decl::kGenerate, kStringThreadArg, cls<"StringThread">),
    method(model_decl::kIsScalar, {}, kBool),
    async_method(model_decl::kDealloc, {}, kNone),
    async_method(model_decl::kGenerateTokens, kStringThreadArg, cls<"TokenizedThread">),
    async_method(model_decl::kTokenizeThread, kStringThreadArg, cls<"TokenizedThread">),
    async_method(model_decl::kDetokenizeThread, kTokenizedThreadArg, cls<"StringThread">),
    async_method(model_decl::kSerializeThread, kStringThreadArg, kSerialized),
    async_method(model_decl::kSerializeTokenizedThread, kTokenizedThreadArg, kSerialized),
    async_method(model_decl::kLogprobs, kStringThreadArg, kFloat),
    async_method(model_decl::kLogprobsPerToken, kTokenizedThreadArg, kFloatList),
    async_method(model_decl::kScore, kTokenizedThreadArg, kFloatList),
    async_method(model_decl::kScoreLastToken, kStringThreadArg, kFloat),
    async_method(model_decl::kRawStringCreate, kPrompt, kStr),
    async_method(model_decl::kRawTokenCreate, kTokenPrompt, kIntList),
    async_method(model_decl::kThreadWithTools, kThreadWithTools, cls<"StringThread">),
    async_method(model_decl::kTokenize, kTextData, kIntList),
    async_method(model_decl::kDetokenize, kTokenData, kStr),
    async_method(model_decl::kCharToTokenRewards, kCharRewards, kFloatList),
    async_method(model_decl::kRawLogprobs, kTokens, kFloatList),
    method(model_decl::kInferenceGetBuilderArgs, {}, kDict),
    method(model_decl::kInferenceTopP, kTopP, cls<"InferenceModel">),
    method(model_decl::kInferenceTemperature, kTemperature, cls<"InferenceModel">),
    method(model_decl::kInferenceMaxGenLen, kMaxGenLen, cls<"InferenceModel">)};
// Keyed by the InferenceModel identity.
constexpr MethodRecord kInferenceModelMethodRecord = method_record(id<"InferenceModel">, kInferenceModelMethods);
const Registrar<MethodRecord> g_inference_model_methods{kInferenceModelMethodRecord};

// Optimiser step parameters, all required. The result is given as a dict from str to float.
constexpr std::array kOptimStep{arg("lr", kFloat), arg("wd", kFloat), arg("max_grad_norm", kFloat),
                                arg("skip_nan_gradients", kBool)};
constexpr std::array kModelName{arg("model_name", kStr)};
// The training methods' parameter lists. Each name is compared with its declaration, so advantage
// in kTrainGspo and advantages elsewhere must match their own declarations.
constexpr std::array kTrainPpo{arg("thread", cls<"TokenizedThread">), arg("trajectory_logprobs", kFloatSeq),
                               arg("advantages", kFloatSeq), arg("clip_range", kFloat)};
constexpr std::array kTrainGrpo{arg("thread", cls<"TokenizedThread">), arg("trajectory_logprobs", kFloatSeq),
                                arg("reference_logprobs", kFloatSeq), arg("advantages", kFloatSeq),
                                arg("clip_range", kFloat),           arg("kl_beta", kFloat)};
constexpr std::array kTrainGspo{arg("thread", cls<"TokenizedThread">), arg("trajectory_logprobs", kFloatSeq),
                                arg("reference_logprobs", kFloatSeq), arg("advantage", kFloatSeq),
                                arg("left_clip", kFloat),            arg("right_clip", kFloat),
                                arg("kl_beta", kFloat)};
constexpr std::array kTrainTrustRegionMse{arg("thread", cls<"TokenizedThread">), arg("targets", kFloatSeq),
                                          arg("clip_center", kFloatSeq), arg("clip_range", kFloat)};
constexpr std::array kTrainMsePerToken{arg("thread", cls<"TokenizedThread">), arg("targets", kFloatSeq)};
constexpr std::array kTrainMse{arg("thread", cls<"StringThread">), arg("target", kFloat)};
constexpr std::array kTrainRanking{arg("pos_thread", cls<"StringThread">), arg("neg_thread", cls<"StringThread">)};
constexpr std::array kTrainDpo{arg("sample_pos", cls<"StringThread">), arg("sample_neg", cls<"StringThread">),
                               arg("ref_logprobs_pos", kFloat), arg("ref_logprobs_neg", kFloat),
                               arg("beta", kFloat)};
// On a training model the three sampling setters are recorded as returning TrainingModel. The
// train methods are all async and return None.
constexpr std::array kTrainingModelMethods{
    async_method(model_decl::kCloneInf, {}, cls<"InferenceModel">),
    method(model_decl::kTrainingGetBuilderArgs, {}, kDict),
    async_method(model_decl::kOptimStep, kOptimStep, type_text<Dict<Str, Float>>),
    async_method(model_decl::kSave, kModelName, kStr),
    method(model_decl::kInf, {}, cls<"InferenceModel">),
    async_method(model_decl::kTrainLanguageModelling, kStringThreadArg, kNone),
    async_method(model_decl::kTrainPpo, kTrainPpo, kNone),
    async_method(model_decl::kTrainGrpo, kTrainGrpo, kNone),
    async_method(model_decl::kTrainGspo, kTrainGspo, kNone),
    async_method(model_decl::kTrainTrustRegionMse, kTrainTrustRegionMse, kNone),
    async_method(model_decl::kTrainMsePerToken, kTrainMsePerToken, kNone),
    async_method(model_decl::kTrainMse, kTrainMse, kNone),
    async_method(model_decl::kTrainRanking, kTrainRanking, kNone),
    async_method(model_decl::kTrainDpo, kTrainDpo, kNone),
    method(model_decl::kTrainingTopP, kTopP, cls<"TrainingModel">),
    method(model_decl::kTrainingTemperature, kTemperature, cls<"TrainingModel">),
    method(model_decl::kTrainingMaxGenLen, kMaxGenLen, cls<"TrainingModel">)};
// Keyed by the TrainingModel identity.
constexpr MethodRecord kTrainingModelMethodRecord = method_record(id<"TrainingModel">, kTrainingModelMethods);
const Registrar<MethodRecord> g_training_model_methods{kTrainingModelMethodRecord};

// ---- Not registered: the methods of Grade, JobNotifier and StageNotifier as the module has them

constexpr std::array kGradeNew{plain("value", kFloat), plain("grader_key", kStr),
                               defaulted("reasoning", kOptStr, default_none)};
// No registrar is built here. The array is still constexpr, so the declaration check runs, and a
// mismatch with job_decl::kGradeNew stops the build anyway.
constexpr std::array kGradeMethods{method(job_decl::kGradeNew, kGradeNew, cls<"Grade">), repr()};

// The console notifier's constructor has no parameters. Its other methods reuse the service
// notifier's parameter lists, checked against the console declarations.
constexpr std::array kJobNotifierMethods{method(job_decl::kConsoleNew, {}, cls<"JobNotifier">),
                                         method(job_decl::kConsoleSetMonitoringLink, kMonitoringLink, kNone),
                                         method(job_decl::kConsoleReportError, kReportError, kNone),
                                         method(job_decl::kConsoleRegisterStages, kRegisterStages, kNone),
                                         method(job_decl::kConsoleRegisterArtifact, kRegisterArtifact, kNone),
                                         method(job_decl::kConsoleReportProgress, kReportProgress, kNone),
                                         method(job_decl::kConsoleStageNotifier, kStageArg, cls<"StageNotifier">),
                                         repr()};

// A stage notifier reports on its own stage, so its progress report has no stage parameter.
constexpr std::array kStageProgress{defaulted("tot_num_samples", kOptInt, default_none),
                                    defaulted("processed_num_samples", kOptInt, default_none),
                                    defaulted("monitoring_link", kOptStr, default_none),
                                    defaulted("checkpoints", type_text<Optional<SequenceArg<Str>>>, default_none)};
// Only two checked methods plus repr.
constexpr std::array kStageNotifierMethods{method(job_decl::kStageSetMonitoringLink, kMonitoringLink, kNone),
                                           method(job_decl::kStageReportProgress, kStageProgress, kNone), repr()};

// Three method records, kept only in this array and reached through supplementary_method_records
// instead of through a registrar.
constexpr std::array kSupplementaryMethodRecords{method_record(id<"Grade">, kGradeMethods),
                                                 method_record(id<"JobNotifier">, kJobNotifierMethods),
                                                 method_record(id<"StageNotifier">, kStageNotifierMethods)};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the rest of the program.
// It always holds these three records.
std::span<const MethodRecord> supplementary_method_records() { return kSupplementaryMethodRecords; }

}  // namespace solvane::stubs
