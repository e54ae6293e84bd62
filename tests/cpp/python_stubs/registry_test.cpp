/*
 * Checks the interface records that the stub text is built from: the class, method, function and
 * enum record lists, the order they are walked in, the identities that join each method record to
 * its class, attributes, parameter forms, async flags and type texts. The helpers resolve a method
 * record's class by matching identity() against every class record, and they find a method
 * description by class and method name. Method descriptions are rendered as "name: type = default"
 * strings so that whole signatures can be compared as lists. The last test pushes record nodes
 * from several threads onto one atomic head and checks that none is lost.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python_stubs/registry.hpp"
#include "python_stubs/type_text.hpp"

using namespace solvane::stubs;

namespace {

// Takes the addresses of the records in the list's own iteration order, so tests can compare
// orders and index by position without copying records.
template <class Record>
std::vector<const Record*> walk(RecordList<Record> list) {
  std::vector<const Record*> out;
  for (const Record& r : list) out.push_back(&r);
  return out;
}

// A linear search over all class records; "<no class>" is returned when no class record shares the
// method record's identity, which the identity test checks never happens.
std::string class_name_of(const MethodRecord& m) {
  for (const ClassRecord& c : class_records()) {
    if (c.identity() == m.identity()) return std::string(c.name);
  }
  return "<no class>";
}

// Returns the first description with this name among the method records whose class matches; a
// missing method throws, so that case fails with a named message instead of a bad reference.
const MethodDescription& method_named(std::string_view cls, std::string_view name) {
  for (const MethodRecord& m : method_records()) {
    if (class_name_of(m) != cls) continue;
    for (const MethodDescription& d : m.methods) {
      if (d.name == name) return d;
    }
  }
  throw std::runtime_error("no method " + std::string(cls) + "." + std::string(name));
}

// The default is appended only when a default_text producer exists, e.g. "kv_cache_len:
// builtins.int = 131072".
std::string parameter_text(const ParameterDescription& p) {
  std::string out = std::string(p.name) + ": " + p.type().text;
  if (p.default_text) out += " = " + p.default_text();
  return out;
}

}  // namespace

// The lists are walked from the last pushed record back, so each expected vector lists the
// registration order reversed.
TEST(InterfaceRecords, ListsWalkNewestFirstInTheRegisteredOrder) {
  std::vector<std::string> classes;
  for (const ClassRecord* c : walk(class_records())) classes.emplace_back(c->name);
  const std::vector<std::string> expected_classes{
      "InferenceModel", "TrainingModel", "TokenizedThread", "StringThread", "SerializedThread",
      "StatDuration", "StatInstant", "SpawnTrainingFuture", "SpawnInferenceFuture", "ModelBuilder",
      "InferenceSettings", "StageNotifier", "SolvaneJobNotifier", "JobNotifier", "SolvaneClient",
      "EvaluationArtifactBase", "Grade", "EvalSampleInteraction", "EvalSample", "JobArtifact"};
  EXPECT_EQ(classes, expected_classes);

  std::vector<std::string> methods;
  // Method records form a separate list, which is why their class order differs from the class
  // list (TrainingModel comes before InferenceModel here).
  for (const MethodRecord* m : walk(method_records())) methods.push_back(class_name_of(*m));
  const std::vector<std::string> expected_methods{
      "TrainingModel", "InferenceModel", "TokenizedThread", "StringThread", "StatDuration", "StatInstant",
      "ModelBuilder", "SpawnInferenceFuture", "SpawnTrainingFuture", "InferenceSettings", "SolvaneJobNotifier",
      "SolvaneClient", "EvaluationArtifactBase", "EvalSampleInteraction", "EvalSample", "JobArtifact"};
  EXPECT_EQ(methods, expected_methods);

  // Exactly one function record and one enum record are registered; the later tests read them
  // through begin() on that basis.
  auto functions = walk(function_records());
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(functions[0]->name, "get_client");
  EXPECT_TRUE(functions[0]->is_async);
  EXPECT_EQ(functions[0]->returns().text, "SolvaneClient");

  auto enums = walk(enum_records());
  ASSERT_EQ(enums.size(), 1u);
  EXPECT_EQ(enums[0]->name, "Thread");
  ASSERT_EQ(enums[0]->variants.size(), 3u);
  EXPECT_EQ(enums[0]->variants[0].name, "StringThread");
  EXPECT_EQ(enums[0]->variants[1].name, "TokenizedThread");
  EXPECT_EQ(enums[0]->variants[2].name, "SerializedThread");
  // None of the three enum variants carries a doc text.
  for (const EnumVariant& v : enums[0]->variants) EXPECT_EQ(v.doc, "");
}

TEST(InterfaceRecords, IdentitiesAreDistinctPerClassAndJoinEveryMethodRecord) {
  // A failed emplace means two class records share an identity, which would make class_name_of
  // ambiguous.
  std::map<ClassIdentity, std::string> seen;
  for (const ClassRecord& c : class_records()) {
    EXPECT_TRUE(seen.emplace(c.identity(), std::string(c.name)).second) << c.name;
    // identity() is called twice so that a value produced fresh on each call, and differing
    // between calls, would show up.
    EXPECT_EQ(c.identity(), c.identity()) << "an identity must not change between calls";
  }
  // The enum's identity must not collide with any class identity, otherwise a method record could
  // be joined to the enum.
  EXPECT_EQ(seen.count(enum_records().begin()->identity()), 0u);
  std::set<std::string> with_methods;
  for (const MethodRecord& m : method_records()) {
    std::string name = class_name_of(m);
    EXPECT_NE(name, "<no class>");
    // Each class has at most one method record; a second insert of the same name fails.
    EXPECT_TRUE(with_methods.insert(name).second) << name << " has two method records";
  }
  // These classes have class records but no method record at all.
  for (const char* bare : {"Grade", "JobNotifier", "StageNotifier", "SerializedThread"}) {
    EXPECT_EQ(with_methods.count(bare), 0u) << bare;
  }
}

TEST(InterfaceRecords, ClassRecordsCarryOnlyNamesAttributesAndBases) {
  // Expected readable attributes per class, in declaration order; classes missing from this map
  // must have none.
  const std::map<std::string, std::vector<std::string>> attributes{
      {"JobArtifact", {"id: builtins.str", "name: builtins.str", "kind: builtins.str", "uri: typing.Optional[builtins.str]"}},
      {"EvalSample",
       {"interaction: EvalSampleInteraction", "grades: builtins.list[Grade]", "dataset_key: builtins.str", "id: builtins.str"}},
      {"EvalSampleInteraction", {"thread: StringThread", "source: typing.Optional[builtins.str]"}},
      {"Grade", {"value: builtins.float", "grader_key: builtins.str", "reasoning: typing.Optional[builtins.str]"}},
      {"EvaluationArtifactBase", {"artifact: JobArtifact"}},
      {"StringThread", {"metadata: typing.Any"}},
      {"TokenizedThread", {"metadata: typing.Any"}}};
  for (const ClassRecord& c : class_records()) {
    SCOPED_TRACE(std::string(c.name));
    // No class record sets a module, a doc or any of the flags.
    EXPECT_FALSE(c.module.has_value());
    EXPECT_EQ(c.doc, "");
    EXPECT_FALSE(c.flags.subclassable || c.flags.frozen || c.flags.equality || c.flags.ordering || c.flags.hashable);
    std::vector<std::string> readable;
    for (const AttributeDescription& a : c.readable) {
      readable.push_back(std::string(a.name) + ": " + a.type().text);
      EXPECT_EQ(a.default_text, nullptr);
      EXPECT_FALSE(a.deprecated.has_value());
    }
    auto it = attributes.find(std::string(c.name));
    EXPECT_EQ(readable, it == attributes.end() ? std::vector<std::string>{} : it->second);
    // The writable attributes mirror the readable ones name by name and in the same order.
    ASSERT_EQ(c.writable.size(), c.readable.size());
    for (std::size_t i = 0; i < c.writable.size(); ++i) EXPECT_EQ(c.writable[i].name, c.readable[i].name);
    std::string bases;
    // Base texts are concatenated; only two classes have a base and each has one, so the
    // concatenation is just that base's name.
    for (TypeTextProducer b : c.bases) bases += b().text;
    EXPECT_EQ(bases, c.name == "TrainingModel" ? "InferenceModel" : c.name == "SolvaneJobNotifier" ? "JobNotifier" : "");
  }
}

TEST(InterfaceRecords, MethodSignaturesAsDescribed) {
  struct Case {
    const char* cls;
    const char* method;
    std::vector<std::string> params;
    const char* returns;
  };
  const std::vector<Case> cases{
      {"SolvaneClient", "model",
       {"path: builtins.str", "kv_cache_len: builtins.int = 131072", "tokens_to_generate: builtins.int = 2048"},
       "ModelBuilder"},
      // The receiver appears as a parameter of its own here, unlike at run time.
      {"SolvaneClient", "__enter__", {"slf: SolvaneClient"}, "SolvaneClient"},
      {"SolvaneJobNotifier", "__new__", {"client: SolvaneClient", "job_id: builtins.str"},
       "tuple[SolvaneJobNotifier, JobNotifier]"},
      {"JobArtifact", "__new__",
       {"id: builtins.str", "name: builtins.str", "kind: builtins.str", "uri: typing.Optional[builtins.str] = None",
        "py_kwargs: typing.Optional[dict]"},
       "JobArtifact"},
      {"StringThread", "from_fragments",
       {"raw_turns: typing.Sequence[tuple[builtins.str, typing.Sequence[typing.Mapping[builtins.str, builtins.str]]]]",
        "metadata: typing.Any"},
       "StringThread"},
      {"InferenceModel", "serialize_tokenized_thread", {"thread: TokenizedThread"},
       "tuple[builtins.list[builtins.int], builtins.list[tuple[builtins.int, builtins.list[builtins.float]]], "
       "builtins.list[builtins.float]]"},
      {"TrainingModel", "optim_step",
       {"lr: builtins.float", "wd: builtins.float", "max_grad_norm: builtins.float", "skip_nan_gradients: builtins.bool"},
       "builtins.dict[builtins.str, builtins.float]"},
      {"TrainingModel", "train_gspo",
       {"thread: TokenizedThread", "trajectory_logprobs: typing.Sequence[builtins.float]",
        "reference_logprobs: typing.Sequence[builtins.float]", "advantage: typing.Sequence[builtins.float]",
        "left_clip: builtins.float", "right_clip: builtins.float", "kl_beta: builtins.float"},
       "None"},
      {"ModelBuilder", "extra_params", {"extra_params: typing.Optional[dict]"}, "ModelBuilder"},
      {"InferenceSettings", "to_python_dict", {}, "dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.method);
    // method_named throws for an unknown method; SCOPED_TRACE names the class and method in the
    // failure.
    const MethodDescription& m = method_named(c.cls, c.method);
    std::vector<std::string> params;
    for (const ParameterDescription& p : m.parameters) params.push_back(parameter_text(p));
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(m.returns().text, c.returns);
  }

  std::vector<std::string> get_client;
  // begin() is the single function record, get_client, as checked in the first test.
  for (const ParameterDescription& p : function_records().begin()->parameters) get_client.push_back(parameter_text(p));
  EXPECT_EQ(get_client, (std::vector<std::string>{
                            "addr: builtins.str", "num_gpus: builtins.int",
                            "api_key: typing.Optional[builtins.str] = None",
                            "use_case: typing.Optional[builtins.str] = None",
                            "compute_pool: typing.Optional[builtins.str] = None",
                            "default_headers: typing.Optional[typing.Mapping[builtins.str, builtins.str]] = None"}));
}

TEST(InterfaceRecords, KindsAsyncFlagsAndParameterForms) {
  // Methods with an explicit signature; every other parameter has no signature form.
  const std::set<std::pair<std::string, std::string>> explicit_signatures{
      {"JobArtifact", "__new__"},  {"EvalSampleInteraction", "__new__"}, {"EvaluationArtifactBase", "__new__"},
      {"SolvaneClient", "model"},  {"SolvaneJobNotifier", "report_progress"}, {"StringThread", "__new__"},
      {"ModelBuilder", "extra_params"}};
  // Names of the methods in the three model classes that are not async; outside those classes
  // async flags are only counted, not checked per method.
  const std::set<std::string> sync_methods{"is_scalar", "get_builder_args", "top_p", "temperature", "max_gen_len",
                                           "inf",       "tp",               "tools", "api_key",     "into_scoring_model",
                                           "with_adapter", "extra_params",  "to_python_dict"};
  int async_count = 0;
  for (const MethodRecord& record : method_records()) {
    const std::string cls = class_name_of(record);
    EXPECT_TRUE(record.class_attributes.empty());
    EXPECT_TRUE(record.setters.empty());
    for (const MethodDescription& m : record.methods) {
      SCOPED_TRACE(cls + "." + std::string(m.name));
      EXPECT_EQ(m.doc, "");
      EXPECT_FALSE(m.deprecated.has_value());
      EXPECT_FALSE(m.ignore_mark.has_value());
      // The kind is tied to the name both ways: a method is a constructor exactly when it is named
      // __new__, and the same holds for the static and class methods.
      EXPECT_EQ(m.kind == MethodKind::Constructor, m.name == "__new__");
      EXPECT_EQ(m.kind == MethodKind::Static, m.name == "from_fragments" || m.name == "from_json");
      EXPECT_EQ(m.kind == MethodKind::Class, m.name == "with_metadata");
      if (m.is_async) ++async_count;
      if (cls == "InferenceModel" || cls == "TrainingModel" || cls == "ModelBuilder") {
        EXPECT_EQ(m.is_async, sync_methods.count(std::string(m.name)) == 0);
      }
      const bool has_signature = explicit_signatures.count({cls, std::string(m.name)}) > 0;
      for (const ParameterDescription& p : m.parameters) {
        SCOPED_TRACE(std::string(p.name));
        // Parameters of a method outside the explicit set have form None; WithDefault holds
        // exactly when a default text exists, and only py_kwargs and extra_params are keyword
        // collectors.
        EXPECT_EQ(p.form != ParameterForm::None, has_signature);
        EXPECT_EQ(p.form == ParameterForm::WithDefault, p.default_text != nullptr);
        EXPECT_EQ(p.form == ParameterForm::KeywordCollector, p.name == "py_kwargs" || p.name == "extra_params");
      }
    }
  }
  // InferenceModel 18, TrainingModel 12, spawn futures 4, builder 2, from_fragments, get_grader_config.
  EXPECT_EQ(async_count, 38);
}

// Getters come from the method records, and only two classes have any.
TEST(InterfaceRecords, GettersOfEvaluationArtifactAndStatDuration) {
  std::map<std::string, std::vector<std::string>> getters;
  for (const MethodRecord& record : method_records()) {
    for (const AttributeDescription& a : record.getters) {
      getters[class_name_of(record)].push_back(std::string(a.name) + ": " + a.type().text);
    }
  }
  EXPECT_EQ(getters.size(), 2u);
  EXPECT_EQ(getters["EvaluationArtifactBase"],
            (std::vector<std::string>{"id: builtins.str", "name: builtins.str", "kind: builtins.str",
                                      "uri: typing.Optional[builtins.str]"}));
  // Only the count and the two ends of StatDuration's seven getters are pinned.
  EXPECT_EQ(getters["StatDuration"].size(), 7u);
  EXPECT_EQ(getters["StatDuration"].front(), "duration_sec: builtins.float");
  EXPECT_EQ(getters["StatDuration"].back(), "num_trained_tokens_per_s: builtins.float");
}

// Each type text comes with the set of modules it needs imported: builtins.* adds "builtins",
// typing.* adds "typing", a class name adds "brevanto_solvane", and None or a bare dict adds
// nothing; composed types carry the union, e.g. Optional of JobArtifact needs both typing and
// brevanto_solvane.
TEST(TypeTexts, ComposeTextsAndImportedModules) {
  using namespace types;
  struct Case {
    TypeTextProducer producer;
    std::string text;
    std::set<std::string> modules;
  };
  const std::vector<Case> cases{
      {type_text<Int>, "builtins.int", {"builtins"}},
      {type_text<NoResult>, "None", {}},
      {type_text<PyDict>, "dict", {}},
      {type_text<Any>, "typing.Any", {"typing"}},
      {type_text<Class<"StringThread">>, "StringThread", {"brevanto_solvane"}},
      {type_text<Optional<Class<"JobArtifact">>>, "typing.Optional[JobArtifact]", {"typing", "brevanto_solvane"}},
      {type_text<Tuple<Class<"A">, Class<"B">>>, "tuple[A, B]", {"brevanto_solvane"}},
      {type_text<MappingArg<Str, List<Float>>>, "typing.Mapping[builtins.str, builtins.list[builtins.float]]",
       {"typing", "builtins"}},
      {type_text<Dict<Str, Bool>>, "builtins.dict[builtins.str, builtins.bool]", {"builtins"}},
  };
  for (const Case& c : cases) {
    TypeDescription d = c.producer();
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.modules, c.modules) << c.text;
  }
}

TEST(Registry, ConcurrentPushesKeepEveryNode) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<const RecordNode<EnumRecord>*> head{nullptr};
  // The nodes are allocated up front and never resized, so their addresses stay fixed and each
  // thread's nodes form one contiguous block that identifies the thread pushing them.
  std::vector<std::vector<RecordNode<EnumRecord>>> nodes(kThreads, std::vector<RecordNode<EnumRecord>>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (RecordNode<EnumRecord>& n : nodes[t]) push_node(head, n);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<const RecordNode<EnumRecord>*> reached;
  // Every node must be reached exactly once, and the count must equal all the pushes, so no
  // concurrent push is lost.
  for (const RecordNode<EnumRecord>* n = head.load(); n; n = n->next) EXPECT_TRUE(reached.insert(n).second);
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each thread's own nodes stay in its push order.
  for (int t = 0; t < kThreads; ++t) {
    const RecordNode<EnumRecord>* last_seen = nullptr;
    for (const RecordNode<EnumRecord>* n = head.load(); n; n = n->next) {
      // Picks out the nodes of thread t by their address range.
      if (n >= nodes[t].data() && n < nodes[t].data() + kPerThread) {
        if (last_seen) {
          // Later pushes have higher addresses within a block and sit nearer the head, so walking
          // from the head sees falling addresses, e.g. nodes[t][1999] before nodes[t][1998].
          EXPECT_LT(n, last_seen);
        }
        last_seen = n;
      }
    }
  }
}
