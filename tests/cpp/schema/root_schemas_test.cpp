// The printed root schemas: byte for byte against the golden files, and against every
// text the protocol fixes literally (the SSE root, the GenerateRequest properties, the
// Stage and UnitResult definitions, the map and pair forms), plus the structural
// facts the service relies on (definition sets, required lists, entry orders).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "schema/message_types.hpp"
#include "schema/request_types.hpp"
#include "schema/version_hash.hpp"
#include "schema_test_support.hpp"

namespace solvane::schema {
namespace {

using testing::printed;
using testing::read_golden;
using testing::text_of_lines;

// The one-member {"$ref": text} object expected wherever a definition is referenced.
SchemaValue ref(std::string_view text) { return SchemaObject{{"$ref", text}}; }

// Keys in iteration order, which is byte order, so the expected vectors below are sorted rather
// than listed in declaration order.
std::vector<std::string> keys_of(const SchemaObject& object) {
  std::vector<std::string> keys;
  for (const auto& m : object) keys.push_back(m.key);
  return keys;
}

// Expects an object under key. A missing member records a non-fatal failure naming the key. A
// missing or non-object value yields a shared static empty object, so chained lookups in the same
// test go on failing softly instead of dereferencing null.
const SchemaObject& member_object(const SchemaObject& object, std::string_view key) {
  const SchemaValue* value = object.find(key);
  EXPECT_NE(value, nullptr) << key;
  static const SchemaObject empty;
  return value && value->as_object() ? *value->as_object() : empty;
}

// The array counterpart of member_object, with the same soft failure and static empty fallback.
const SchemaArray& member_array(const SchemaObject& object, std::string_view key) {
  const SchemaValue* value = object.find(key);
  EXPECT_NE(value, nullptr) << key;
  static const SchemaArray empty;
  return value && value->as_array() ? *value->as_array() : empty;
}

// Holds the four protocol roots, request, response result, CSE and SSE, built once per suite and
// shared read-only by every test through the static pointers.
class RootSchemas : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so root_schema is called once per root. The values
  // live on the heap so that TearDownTestSuite can free them and null the pointers.
  static void SetUpTestSuite() {
    request_ = new SchemaValue(root_schema(request_type()));
    reply_ = new SchemaValue(root_schema(response_result_type()));
    cse_ = new SchemaValue(root_schema(cse_type()));
    sse_ = new SchemaValue(root_schema(sse_type()));
  }
  // Deletes each root and resets its pointer, so nothing points at freed memory once the suite
  // ends.
  static void TearDownTestSuite() {
    for (SchemaValue** v : {&request_, &reply_, &cse_, &sse_}) {
      delete *v;
      *v = nullptr;
    }
  }

  // Dereferences as_object without a check, so it assumes the root is an object, which every root
  // here is.
  static const SchemaObject& root(const SchemaValue* v) { return *v->as_object(); }
  // Finds a named definition under the root's "$defs". A missing "$defs" or name gives the empty
  // object along with a recorded failure.
  static const SchemaObject& def(const SchemaValue* v, std::string_view name) {
    return member_object(member_object(root(v), "$defs"), name);
  }
  static const SchemaObject& props(const SchemaObject& schema) { return member_object(schema, "properties"); }

  static SchemaValue* request_;
  static SchemaValue* reply_;
  static SchemaValue* cse_;
  static SchemaValue* sse_;
};

// Each pointer is null until SetUpTestSuite runs.
SchemaValue* RootSchemas::request_ = nullptr;
SchemaValue* RootSchemas::reply_ = nullptr;
SchemaValue* RootSchemas::cse_ = nullptr;
SchemaValue* RootSchemas::sse_ = nullptr;

// Each printed root must equal its golden file byte for byte. protocol_root_schema_texts is
// expected to return six texts: request and response result twice each, then CSE, then SSE, and
// the order of that list is checked too.
TEST_F(RootSchemas, PrintedTextsMatchTheGoldenFiles) {
  EXPECT_EQ(printed(*request_), read_golden("request.json"));
  EXPECT_EQ(printed(*reply_), read_golden("response_result.json"));
  EXPECT_EQ(printed(*cse_), read_golden("cse.json"));
  EXPECT_EQ(printed(*sse_), read_golden("sse.json"));
  const std::vector<std::string> expected = {read_golden("request.json"), read_golden("response_result.json"),
                                             read_golden("request.json"), read_golden("response_result.json"),
                                             read_golden("cse.json"),     read_golden("sse.json")};
  EXPECT_EQ(protocol_root_schema_texts(), expected);
}

// The SSE root is written out in full. Each oneOf entry is an object with one required property
// and additionalProperties false, so a message holds exactly one of Log or SessionId. $schema
// prints before title, and there is no root type or "$defs".
TEST_F(RootSchemas, SseRootIsTheWorkedExample) {
  EXPECT_EQ(printed(*sse_), text_of_lines({{0, "{"},
                                           {2, R"("$schema": "https://json-schema.org/draft/2020-12/schema",)"},
                                           {2, R"("title": "SSE",)"},
                                           {2, R"("oneOf": [)"},
                                           {4, "{"},
                                           {6, R"("type": "object",)"},
                                           {6, R"("properties": {)"},
                                           {8, R"("Log": {)"},
                                           {10, R"("type": "string")"},
                                           {8, "}"},
                                           {6, "},"},
                                           {6, R"("additionalProperties": false,)"},
                                           {6, R"("required": [)"},
                                           {8, R"("Log")"},
                                           {6, "]"},
                                           {4, "},"},
                                           {4, "{"},
                                           {6, R"("type": "object",)"},
                                           {6, R"("properties": {)"},
                                           {8, R"("SessionId": {)"},
                                           {10, R"("type": "string",)"},
                                           {10, R"("format": "uuid")"},
                                           {8, "}"},
                                           {6, "},"},
                                           {6, R"("additionalProperties": false,)"},
                                           {6, R"("required": [)"},
                                           {8, R"("SessionId")"},
                                           {6, "]"},
                                           {4, "}"},
                                           {2, "]"},
                                           {0, "}"}}));
  // The meta-schema constant must be exactly 44 bytes, the length of the value printed in the
  // $schema line above.
  EXPECT_EQ(std::string(kDraft202012MetaSchema).size(), 44u);
}

// Searches the full request text for the literal create_params and streaming blocks. Wrapping each
// in newlines forces whole-line matches. The final lines pin what follows: create_params ends with
// "}," so another property comes after it, while streaming closes its properties object, which
// itself is followed by another member.
TEST_F(RootSchemas, GenerateRequestPropertiesAsTheWorkedExample) {
  const std::string text = printed(*request_);
  // The default value is plain data, so its keys print in byte order. max_num_tokens is null,
  // max_ttft_ms prints as an integer, and temperature and top_p keep their fraction.
  const std::string create_params = text_of_lines({{8, R"("create_params": {)"},
                                                   {10, R"("$ref": "#/$defs/GenerateParameters",)"},
                                                   {10, R"("default": {)"},
                                                   {12, R"("max_num_tokens": null,)"},
                                                   {12, R"("max_ttft_ms": 60000,)"},
                                                   {12, R"("stop_sequences": [],)"},
                                                   {12, R"("temperature": 1.0,)"},
                                                   {12, R"("tool_uris": [],)"},
                                                   {12, R"("top_p": 1.0)"},
                                                   {10, "}"},
                                                   {8, "},"}});
  const std::string streaming = text_of_lines({{8, R"("streaming": {)"},
                                               {10, R"("description": "if `true` the response will be a stream",)"},
                                               {10, R"("type": "boolean",)"},
                                               {10, R"("default": false)"},
                                               {8, "}"},
                                               {6, "},"}});
  EXPECT_NE(text.find("\n" + create_params + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + streaming + "\n"), std::string::npos);

  // The structural checks back up the text: create_params holds only $ref and default, and
  // streaming holds three keys, which keys_of lists in byte order rather than print order.
  // required lists prompt before model_tag, in declaration order.
  const SchemaObject& generate = props(def(request_, "GenerateRequest"));
  EXPECT_EQ(keys_of(member_object(generate, "create_params")), (std::vector<std::string>{"$ref", "default"}));
  EXPECT_EQ(keys_of(member_object(generate, "streaming")), (std::vector<std::string>{"default", "description", "type"}));
  EXPECT_EQ(member_array(def(request_, "GenerateRequest"), "required"), (SchemaArray{"prompt", "model_tag"}));
}

// Stage is built on a fresh generator so its definition prints alone at depth zero. The same text,
// indented four more, must then appear inside the CSE root's "$defs". The optional parent uses a
// type array of string and null rather than anyOf. stage_id, as uint32, gets a minimum of 0 and no
// maximum.
TEST_F(RootSchemas, StageDefinitionAsTheWorkedExamples) {
  SchemaGenerator gen;
  (void)gen.schema_or_reference(stage_type());
  EXPECT_EQ(printed(*gen.definitions().find("Stage")), text_of_lines({{0, "{"},
                                                                    {2, R"("type": "object",)"},
                                                                    {2, R"("properties": {)"},
                                                                    {4, R"("parent": {)"},
                                                                    {6, R"("type": [)"},
                                                                    {8, R"("string",)"},
                                                                    {8, R"("null")"},
                                                                    {6, "]"},
                                                                    {4, "},"},
                                                                    {4, R"("stage_id": {)"},
                                                                    {6, R"("type": "integer",)"},
                                                                    {6, R"("format": "uint32",)"},
                                                                    {6, R"("minimum": 0)"},
                                                                    {4, "},"},
                                                                    {4, R"("stage_key": {)"},
                                                                    {6, R"("type": "string")"},
                                                                    {4, "}"},
                                                                    {2, "},"},
                                                                    {2, R"("required": [)"},
                                                                    {4, R"("stage_key",)"},
                                                                    {4, R"("stage_id")"},
                                                                    {2, "]"},
                                                                    {0, "}"}}));
  // The same definition inside the CSE root's "$defs", followed by another one.
  const std::string in_defs = text_of_lines({{4, R"("Stage": {)"},
                                             {6, R"("type": "object",)"},
                                             {6, R"("properties": {)"},
                                             {8, R"("parent": {)"},
                                             {10, R"("type": [)"},
                                             {12, R"("string",)"},
                                             {12, R"("null")"},
                                             {10, "]"},
                                             {8, "},"},
                                             {8, R"("stage_id": {)"},
                                             {10, R"("type": "integer",)"},
                                             {10, R"("format": "uint32",)"},
                                             {10, R"("minimum": 0)"},
                                             {8, "},"},
                                             {8, R"("stage_key": {)"},
                                             {10, R"("type": "string")"},
                                             {8, "}"},
                                             {6, "},"},
                                             {6, R"("required": [)"},
                                             {8, R"("stage_key",)"},
                                             {8, R"("stage_id")"},
                                             {6, "]"},
                                             {4, "},"}});
  // in_defs ends with "},", so the match also requires that Stage is not the last definition in
  // the CSE root.
  EXPECT_NE(printed(*cse_).find("\n" + in_defs + "\n"), std::string::npos);
}

// An enumeration that mixes variant kinds: the unit variant Ok is a string schema with a one-value
// enum, and the data variant Error is an object requiring its single property, which refers to
// WorkerError.
TEST_F(RootSchemas, UnitResultDefinitionAsTheWorkedExample) {
  const std::string unit_result = text_of_lines({{4, R"("UnitResult": {)"},
                                                 {6, R"("oneOf": [)"},
                                                 {8, "{"},
                                                 {10, R"("type": "string",)"},
                                                 {10, R"("enum": [)"},
                                                 {12, R"("Ok")"},
                                                 {10, "]"},
                                                 {8, "},"},
                                                 {8, "{"},
                                                 {10, R"("type": "object",)"},
                                                 {10, R"("properties": {)"},
                                                 {12, R"("Error": {)"},
                                                 {14, R"("$ref": "#/$defs/WorkerError")"},
                                                 {12, "}"},
                                                 {10, "},"},
                                                 {10, R"("additionalProperties": false,)"},
                                                 {10, R"("required": [)"},
                                                 {12, R"("Error")"},
                                                 {10, "]"},
                                                 {8, "}"},
                                                 {6, "]"},
                                                 {4, "}"}});
  // The comma demanded after the block means UnitResult must be followed by another definition in
  // the response root.
  EXPECT_NE(printed(*reply_).find("\n" + unit_result + ",\n"), std::string::npos);
}

// loss_args is a string-keyed map, printed as an object whose additionalProperties holds the value
// schema. turns is a list of pairs. Each item is an array of exactly two elements, because
// minItems and maxItems are both 2, and prefixItems gives the two element schemas, Turn then
// TurnWeight.
TEST_F(RootSchemas, MapAndPairFormsAsTheWorkedExamples) {
  const std::string text = printed(*request_);
  const std::string loss_args = text_of_lines({{8, R"("loss_args": {)"},
                                               {10, R"("type": "object",)"},
                                               {10, R"("additionalProperties": {)"},
                                               {12, R"("$ref": "#/$defs/LossArg")"},
                                               {10, "}"},
                                               {8, "},"}});
  const std::string turns = text_of_lines({{8, R"("turns": {)"},
                                           {10, R"("type": "array",)"},
                                           {10, R"("items": {)"},
                                           {12, R"("type": "array",)"},
                                           {12, R"("maxItems": 2,)"},
                                           {12, R"("minItems": 2,)"},
                                           {12, R"("prefixItems": [)"},
                                           {14, "{"},
                                           {16, R"("$ref": "#/$defs/Turn")"},
                                           {14, "},"},
                                           {14, "{"},
                                           {16, R"("$ref": "#/$defs/TurnWeight")"},
                                           {14, "}"},
                                           {12, "]"},
                                           {10, "}"},
                                           {8, "}"},
                                           {6, "},"}});
  EXPECT_NE(text.find("\n" + loss_args + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + turns + "\n"), std::string::npos);
  // In RecipeTokenizedChatRequest the same property name turns is instead a plain list of
  // TokenizedTurn references.
  EXPECT_EQ(*props(def(request_, "RecipeTokenizedChatRequest")).find("turns"),
            (SchemaObject{{"type", "array"}, {"items", ref("#/$defs/TokenizedTurn")}}));
}

// The exact definition set of each root, in byte order. Each root carries its own copies, so Turn,
// TurnContentFragment and TokenizedTurn are defined in both the request and response roots.
TEST_F(RootSchemas, DefinitionSetsOfEachRoot) {
  EXPECT_EQ(keys_of(member_object(root(request_), "$defs")),
            (std::vector<std::string>{
                "AdapterLoad", "AdapterSave", "AdapterSpawn", "CharToTokenRewardsRequest", "DeallocModelRequest",
                "DetokenizeRequest", "EmbedImageRequest", "EmbeddingRequest", "FloatArray", "Forward", "FrontRequest",
                "FrontRequestWithTag", "FrontRequestWithoutTag", "GenerateParameters", "GenerateRequest",
                "GetGraderConfigRequest", "GetModelInfoRequest", "GetStatsRequest", "IntArray", "Load", "LossArg",
                "OptimStep", "PostProcessor", "RecipeChatRequest", "RecipeTokenizedChatRequest", "Save",
                "SerializeStringThreadRequest", "SerializeTokenizedThreadRequest", "SerializedPythonRequest", "Signals",
                "Spawn", "SpawnedModelsRequest", "ThreadWithToolsRequest", "TokenCreate", "TokenizeRequest",
                "TokenizeThreadRequest", "TokenizedTurn", "TokensOrString", "TrainRequest", "Turn",
                "TurnContentFragment", "TurnWeight", "TurnWeightEnum"}));
  EXPECT_EQ(keys_of(member_object(root(reply_), "$defs")),
            (std::vector<std::string>{"ActiveModelsResponse", "CriticalError", "Duration", "EmbedImageResponse",
                                      "FinishReason", "GenerateResponse", "GraderConfigResponse", "ModelInfoResponse",
                                      "ProgressResponse", "Response", "SaveResponse", "SerializedThread",
                                      "SpawnResponse", "StatResponse", "Timings", "TokenCreateResponse",
                                      "TokenizedTurn", "Turn", "TurnContentFragment", "Unit", "UnitResult", "Usage",
                                      "WorkerError"}));
  EXPECT_EQ(keys_of(member_object(root(cse_), "$defs")),
            (std::vector<std::string>{"AcceptanceResult", "BatchInferenceJobStage", "ComparisonResult", "ErrorReport",
                                      "EvalJobStage", "EvalResult", "InitMessage", "JobArtifact", "JobArtifactKind",
                                      "JobMessage", "JobRequest", "JobStageInfo", "RegisterJobArtifacts",
                                      "RegisterJobStages", "Stage", "StageUpdate", "TrainingJobStage", "UserInfo"}));
  // SSE refers to nothing, so it has no "$defs" member at all. The loop after this line requires
  // the shared turn records to print identically in both roots.
  EXPECT_FALSE(root(sse_).contains("$defs"));
  // Turn records print the same in both roots that hold them.
  for (const char* name : {"Turn", "TurnContentFragment", "TokenizedTurn"})
    EXPECT_EQ(printed(def(request_, name)), printed(def(reply_, name))) << name;
}

// Every root has its title, the draft 2020-12 $schema and a top-level oneOf, and no type keyword.
// The response result root's oneOf has two entries, Ok referring to Response and Err as a string,
// each requiring its one key. Unlike the SSE entries, these carry no additionalProperties member.
TEST_F(RootSchemas, RootMembersAndTitles) {
  const std::pair<const SchemaValue*, const char*> roots[] = {
      {request_, "Request"}, {reply_, "Result_of_Response_or_string"}, {cse_, "CSE"}, {sse_, "SSE"}};
  for (const auto& [value, title] : roots) {
    EXPECT_EQ(*root(value).find("title"), SchemaValue(title));
    EXPECT_EQ(*root(value).find("$schema"), SchemaValue(kDraft202012MetaSchema));
    EXPECT_TRUE(root(value).contains("oneOf"));
    EXPECT_FALSE(root(value).contains("type"));
  }
  const SchemaArray& result = member_array(root(reply_), "oneOf");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(*result[0].as_object(), (SchemaObject{{"type", "object"},
                                                  {"properties", SchemaObject{{"Ok", ref("#/$defs/Response")}}},
                                                  {"required", SchemaArray{"Ok"}}}));
  EXPECT_EQ(*result[1].as_object(), (SchemaObject{{"type", "object"},
                                                  {"properties", SchemaObject{{"Err", SchemaObject{{"type", "string"}}}}},
                                                  {"required", SchemaArray{"Err"}}}));
}

// Names each oneOf entry. An entry carrying enum is a unit-variant entry and is reported as
// "enum"; any other entry is reported by its first property key.
std::vector<std::string> variant_names(const SchemaObject& enumeration) {
  std::vector<std::string> names;
  for (const auto& entry : member_array(enumeration, "oneOf")) {
    const SchemaObject& o = *entry.as_object();
    if (o.contains("enum"))
      names.push_back("enum");
    else
      names.push_back(keys_of(member_object(o, "properties")).front());
  }
  return names;
}

// oneOf entries follow variant declaration order, not byte order. Entry 9 is StringCreate, whose
// payload refers to GenerateRequest, so a variant name and the definition it points to can differ.
TEST_F(RootSchemas, EnumerationEntriesKeepDeclarationOrder) {
  EXPECT_EQ(variant_names(root(request_)),
            (std::vector<std::string>{"Forward", "Load", "OptimStep", "Save", "Signals", "Spawn", "AdapterSpawn",
                                      "AdapterSave", "AdapterLoad", "StringCreate", "TokenCreate", "TrainRequest",
                                      "DeallocModel", "SerializedPython", "EmbeddingRequest", "FrontRequest",
                                      "EmbedImageRequest"}));
  const SchemaArray& request_entries = member_array(root(request_), "oneOf");
  EXPECT_EQ(*props(*request_entries[9].as_object()).find("StringCreate"), ref("#/$defs/GenerateRequest"));

  const SchemaObject& response = def(reply_, "Response");
  EXPECT_EQ(variant_names(response),
            (std::vector<std::string>{"IntArray", "FloatArray", "Progress", "CreateResponse", "StringResponse", "Result",
                                      "SpawnResponse", "CriticalError", "TokenCreateResponse", "CommandCompleted",
                                      "ActiveModels", "Stats", "TokenizedTurns", "SerializedThread",
                                      "ImageEmbedResponse", "ModelInfoResponse", "GraderConfigResponse", "SaveResponse",
                                      "Turns"}));
  // Entry 9 of Response, CommandCompleted, holds an inline object rather than a reference, and its
  // required list runs model_tag then dp_rank.
  const SchemaObject& command_completed = *props(*member_array(response, "oneOf")[9].as_object()).find("CommandCompleted")->as_object();
  EXPECT_EQ(member_array(command_completed, "required"), (SchemaArray{"model_tag", "dp_rank"}));
  EXPECT_EQ(variant_names(def(reply_, "UnitResult")), (std::vector<std::string>{"enum", "Error"}));
  EXPECT_EQ(variant_names(def(request_, "LossArg")), (std::vector<std::string>{"Floats", "Ints", "Float", "Int"}));
  // Enumerations whose variants are all units, such as Signals, Unit and FinishReason, are a
  // single string schema with an enum array in declaration order rather than a oneOf.
  EXPECT_EQ(*def(request_, "Signals").find("enum"), (SchemaArray{"Exit", "SimulateWorkerError", "DeallocAll"}));
  EXPECT_EQ(*def(request_, "PostProcessor").find("enum"), (SchemaArray{"Logits", "Logprobs", "Score"}));
  EXPECT_EQ(*def(reply_, "Unit").find("enum"), (SchemaArray{"Elements"}));
  EXPECT_EQ(*def(reply_, "FinishReason").find("enum"), (SchemaArray{"stop", "length", "running", "timeout"}));
  EXPECT_EQ(*def(cse_, "JobArtifactKind").find("enum"), (SchemaArray{"Evaluation", "Custom", "Dataset", "Model"}));
}

// For each listed definition, required must equal the given array exactly, in field declaration
// order. An empty expected array means the definition must have no required member at all.
TEST_F(RootSchemas, RequiredListsFollowDeclarationOrder) {
  struct Case {
    const SchemaValue* const* root;
    const char* name;
    SchemaArray required;  // empty: no "required" member at all
  };
  const Case cases[] = {
      {&request_, "Spawn",
       {"model_tag", "pp", "dp", "tokenizer", "tokenizer_pretrained", "kv_cache_len", "max_seqlen_train",
        "max_seqlen_inf", "num_adapters", "max_tokens_in_inf_batch", "max_tokens_in_train_batch", "is_bidirectional",
        "is_trainable", "spawn_lora", "override_with_scalar_head"}},
      {&request_, "AdapterLoad", {"load_path", "backbone_model_tag", "adapter_idx"}},
      {&request_, "AdapterSave", {"save_path", "backbone_model_tag", "inference_only", "adapter_idx"}},
      {&request_, "AdapterSpawn", {"backbone_tag", "adapter_tag"}},
      {&request_, "OptimStep", {"lr", "wd", "max_grad_norm", "step", "model_tag"}},
      {&request_, "EmbedImageRequest", {"model_tag", "image"}},
      {&request_, "TokenCreate", {"model_tag", "prompt", "create_params", "patch_indices", "patches", "stream_answer"}},
      {&request_, "TrainRequest",
       {"model_tag", "tokens", "image_tokens", "loss_target", "loss_qualifier", "loss_args", "cum_lens"}},
      {&request_, "GenerateParameters", {}},
      {&request_, "SpawnedModelsRequest", {}},
      {&reply_, "GenerateResponse", {"completion", "finish_reason"}},
      {&reply_, "TokenCreateResponse", {"data", "timings", "finish_reason"}},
      {&reply_, "SpawnResponse", {}},
      {&reply_, "Timings", {"ttft_from_creation"}},
      {&reply_, "Duration", {"secs", "nanos"}},
      {&cse_, "JobArtifact", {"id", "name", "kind"}},
      {&cse_, "TrainingJobStage", {"checkpoints"}},
      {&cse_, "EvalJobStage", {}},
      {&cse_, "BatchInferenceJobStage", {}},
      {&cse_, "ComparisonResult", {"wins", "ties", "looses"}},
      {&cse_, "UserInfo", {"id", "email", "name"}},
  };
  for (const auto& c : cases) {
    const SchemaObject& d = def(*c.root, c.name);
    const SchemaValue* required = d.find("required");
    if (c.required.empty())
      EXPECT_EQ(required, nullptr) << c.name;
    else
      EXPECT_TRUE(required && *required == SchemaValue(c.required)) << c.name;
  }
  // Properties, by contrast, enumerate in byte order. Spawn's list is therefore sorted, and it
  // includes fields such as api_key, ranks and tp that are absent from required.
  EXPECT_EQ(keys_of(props(def(request_, "Spawn"))),
            (std::vector<std::string>{"api_key", "dp", "extra_params", "is_bidirectional", "is_trainable", "kv_cache_len",
                                      "max_seqlen_inf", "max_seqlen_train", "max_tokens_in_inf_batch",
                                      "max_tokens_in_train_batch", "model_config", "model_path", "model_tag",
                                      "num_adapters", "override_with_scalar_head", "pp", "ranks", "request_id",
                                      "spawn_lora", "tokenizer", "tokenizer_pretrained", "tp"}));
  EXPECT_EQ(keys_of(props(def(reply_, "GenerateResponse"))),
            (std::vector<std::string>{"completion", "finish_reason", "timings", "usage", "uuid"}));
  // With no required fields, SpawnResponse has only type and properties; the required member is
  // left out rather than printed empty.
  EXPECT_EQ(keys_of(def(reply_, "SpawnResponse")), (std::vector<std::string>{"properties", "type"}));
}

// These checks pin the printed form of optional properties. An optional record uses anyOf with a
// null schema, while an optional primitive uses a type array with null and keeps its format and
// bounds. TokenCreateResponse's timings is required, so it is a bare reference.
TEST_F(RootSchemas, PropertyFormsTheServiceChecks) {
  const SchemaValue null_schema = SchemaObject{{"type", "null"}};
  EXPECT_EQ(*props(def(reply_, "TokenCreateResponse")).find("timings"), ref("#/$defs/Timings"));
  EXPECT_EQ(*props(def(reply_, "GenerateResponse")).find("timings"),
            (SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/Timings"), null_schema}}}));
  EXPECT_EQ(*props(def(reply_, "GenerateResponse")).find("usage"),
            (SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/Usage"), null_schema}}}));
  EXPECT_EQ(*props(def(request_, "OptimStep")).find("request_id"),
            (SchemaObject{{"type", SchemaArray{"integer", "null"}}, {"format", "uint64"}, {"minimum", 0}}));
  EXPECT_EQ(*props(def(reply_, "GenerateResponse")).find("uuid"),
            (SchemaObject{{"type", SchemaArray{"string", "null"}}, {"format", "uuid"}}));
  // An optional list also takes the type array form, with items describing its uint32 elements.
  EXPECT_EQ(*props(def(request_, "Spawn")).find("ranks"),
            (SchemaObject{{"type", SchemaArray{"array", "null"}},
                          {"items", SchemaObject{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}}}));
  // uint8 carries both maximum 255 and minimum 0, whereas uint32 elsewhere carries only the
  // minimum.
  const SchemaValue u8 = SchemaObject{{"type", "integer"}, {"format", "uint8"}, {"maximum", 255}, {"minimum", 0}};
  EXPECT_EQ(*props(def(request_, "EmbedImageRequest")).find("image"), (SchemaObject{{"type", "array"}, {"items", u8}}));
  const SchemaObject& image_pair =
      member_object(member_object(props(def(request_, "Forward")), "image_tokens"), "items");
  EXPECT_EQ(member_array(image_pair, "prefixItems")[0],
            SchemaValue(SchemaObject{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}));
  // ThreadWithToolsRequest's definition is exactly a one-key reference object. A record with no
  // fields, SpawnedModelsRequest, is only {"type": "object"}.
  EXPECT_EQ(SchemaValue(def(request_, "ThreadWithToolsRequest")), ref("#/$defs/RecipeChatRequest"));
  EXPECT_EQ(def(request_, "SpawnedModelsRequest"), (SchemaObject{{"type", "object"}}));
  // max_num_tokens has no default member, even though the create_params default printed earlier
  // lists it as null. temperature's default is the double 1.0 and max_ttft_ms's is the unsigned
  // integer 60000.
  const SchemaObject& params = props(def(request_, "GenerateParameters"));
  EXPECT_FALSE(member_object(params, "max_num_tokens").contains("default"));
  EXPECT_EQ(*member_object(params, "temperature").find("default"), SchemaValue(1.0));
  EXPECT_EQ(*member_object(params, "max_ttft_ms").find("default"), SchemaValue(std::uint64_t{60000}));
}

// Walks every schema object of a definition, with the key it sits under.
void for_each_schema(const SchemaValue& value, const std::string& key,
                     const std::function<void(const SchemaObject&, const std::string&)>& visit) {
  // Arrays are walked element by element under the array's own key, so anyOf and oneOf entries are
  // visited with that key.
  if (const SchemaArray* array = value.as_array()) {
    for (const auto& item : *array) for_each_schema(item, key, visit);
    return;
  }
  const SchemaObject* object = value.as_object();
  // Non-objects end the walk, and anything under default is plain data and is skipped with
  // everything below it.
  if (object == nullptr || key == "default") return;
  // properties and $defs are name maps, not schemas, so they are stepped through without a visit;
  // their members are then visited under their own names.
  if (key != "properties" && key != "$defs") visit(*object, key);
  for (const auto& m : *object) for_each_schema(m.value, m.key, visit);
}

// Walks every definition of the three roots that have "$defs". No schema below root level may have
// a title. additionalProperties is allowed only as a value on an entry reached under oneOf, or as
// an object on a map form.
TEST_F(RootSchemas, OnlyRootsHaveTitlesAndOnlyStreamingHasADescription) {
  for (const SchemaValue* r : {request_, reply_, cse_}) {
    int descriptions = 0;
    for (const auto& d : member_object(root(r), "$defs")) {
      for_each_schema(d.value, "", [&](const SchemaObject& schema, const std::string& key) {
        EXPECT_FALSE(schema.contains("title")) << d.key;
        if (schema.contains("description")) ++descriptions;
        // "additionalProperties" only on variant entries (false) and map forms.
        if (const SchemaValue* extra = schema.find("additionalProperties")) {
          bool variant_entry = extra->as_bool() && key == "oneOf";
          // A map form is recognised by an object-valued additionalProperties with no properties
          // beside it.
          bool map_form = extra->is_object() && !schema.contains("properties");
          EXPECT_TRUE(variant_entry || map_form) << d.key;
        }
      });
    }
    // Descriptions are counted per root: exactly one in the request root, which is streaming's,
    // and none in the response result and CSE roots.
    EXPECT_EQ(descriptions, r == request_ ? 1 : 0);
  }
}

}  // namespace
}  // namespace solvane::schema
