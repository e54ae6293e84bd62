// Text signatures and binding names made from callable declarations: every form the module's
// callables use, checked at compile time (a wrong text does not build) and again at run time
// for a readable failure.
#include "python/callable_decl.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "job/method_decls.hpp"
#include "model/method_decls.hpp"
#include "python/method_decls.hpp"
#include "threads/method_decls.hpp"

namespace solvane::py {
namespace {

// The class and method names give the binding name "InferenceModel.thread_with_tools"; the text
// signature puts $self before the listed parameters and ends with "\n--\n\n".
constexpr auto kPlain = method("InferenceModel", "thread_with_tools", {"thread", "tool_uris"});
// With no parameter list the text signature holds only the receiver: "with_adapter($self)".
constexpr auto kBare = method("ModelBuilder", "with_adapter");
// The second argument of optional is written verbatim after "=", so this renders
// "kv_cache_len=...".
constexpr auto kElided = method("SolvaneClient", "model", {"path", optional("kv_cache_len", "...")});
// collecting appends a keyword collector after every listed parameter, rendered as
// "**extra_params".
constexpr auto kCollector = method("ModelBuilder", "extra_params").collecting("extra_params");
// A static method has no receiver, so the text starts directly with json_str.
constexpr auto kStatic = static_method("StringThread", "from_json", {"json_str"});
// A class method takes $cls in place of $self.
constexpr auto kClassMethod = class_method("StringThread", "with_metadata", {"turns", "metadata"});
// A constructor's text is named after the class and its binding name ends in ".__new__"; an
// optional without default text renders "=None", and the collector comes last.
constexpr auto kNew = constructor("JobArtifact", {"id", optional("uri")}).collecting("py_kwargs");
constexpr auto kNewBare = constructor("JobNotifier");
// A free function has neither receiver nor class prefix, so its binding name is just "get_client".
constexpr auto kFunction = function("get_client", {"addr", optional("api_key")});

// Both texts are computed at compile time, so a wrong text stops the build here instead of failing
// a test at run time.
static_assert(std::string_view(text_signature<kPlain>()) == "thread_with_tools($self, thread, tool_uris)\n--\n\n");
static_assert(std::string_view(text_signature<kNew>()) == "JobArtifact(id, uri=None, **py_kwargs)\n--\n\n");

// The produced texts are const char* and the expected ones string_view, so EXPECT_EQ compares
// contents and not pointers.
struct Case {
  const char* text;
  const char* callable;
  std::string_view expected_text;
  std::string_view expected_callable;
};

TEST(CallableDecl, TextSignatureAndBindingNameOfEachForm) {
  const Case cases[] = {
      {text_signature<kPlain>(), callable_name<kPlain>(), "thread_with_tools($self, thread, tool_uris)\n--\n\n",
       "InferenceModel.thread_with_tools"},
      {text_signature<kBare>(), callable_name<kBare>(), "with_adapter($self)\n--\n\n", "ModelBuilder.with_adapter"},
      {text_signature<kElided>(), callable_name<kElided>(), "model($self, path, kv_cache_len=...)\n--\n\n",
       "SolvaneClient.model"},
      {text_signature<kCollector>(), callable_name<kCollector>(), "extra_params($self, **extra_params)\n--\n\n",
       "ModelBuilder.extra_params"},
      {text_signature<kStatic>(), callable_name<kStatic>(), "from_json(json_str)\n--\n\n", "StringThread.from_json"},
      {text_signature<kClassMethod>(), callable_name<kClassMethod>(), "with_metadata($cls, turns, metadata)\n--\n\n",
       "StringThread.with_metadata"},
      {text_signature<kNew>(), callable_name<kNew>(), "JobArtifact(id, uri=None, **py_kwargs)\n--\n\n",
       "JobArtifact.__new__"},
      {text_signature<kNewBare>(), callable_name<kNewBare>(), "JobNotifier()\n--\n\n", "JobNotifier.__new__"},
      {text_signature<kFunction>(), callable_name<kFunction>(), "get_client(addr, api_key=None)\n--\n\n",
       "get_client"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected_text);
    EXPECT_EQ(c.callable, c.expected_callable);
  }
}

TEST(CallableDecl, BindingSeesTheDeclaredParametersInOrder) {
  // parameters() holds only the listed parameters; the collector name is kept apart in
  // var_keywords and is not counted among the two.
  const auto params = kNew.parameters();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_STREQ(params[0].name, "id");
  EXPECT_TRUE(params[0].required);
  EXPECT_STREQ(params[1].name, "uri");
  EXPECT_FALSE(params[1].required);
  EXPECT_STREQ(kNew.var_keywords, "py_kwargs");
}

// The module's longest texts, which the binding and the type stub share with the docstring.
TEST(CallableDecl, ModuleDeclarationsGiveTheirFixedTexts) {
  // These declarations come from the module headers included above, so a change to any of them has
  // to be made in the expected text as well.
  EXPECT_EQ(std::string_view(text_signature<decl::kGetClient>()),
            "get_client(addr, num_gpus, api_key=None, use_case=None, compute_pool=None, default_headers=None)\n--\n\n");
  EXPECT_EQ(std::string_view(text_signature<model::decl::kTrainGspo>()),
            "train_gspo($self, thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, right_clip, "
            "kl_beta)\n--\n\n");
  EXPECT_EQ(std::string_view(text_signature<job::decl::kStageReportProgress>()),
            "report_progress($self, tot_num_samples=None, processed_num_samples=None, monitoring_link=None, "
            "checkpoints=None)\n--\n\n");
  EXPECT_EQ(std::string_view(text_signature<threads::decl::kFromFragments>()),
            "from_fragments(raw_turns, metadata)\n--\n\n");
}

}  // namespace
}  // namespace solvane::py
