/*
 * Tests the Python stub text that write_stub produces from the class records in python_stubs. The
 * checks cover each class appearing once with the right decorator and base. They also cover how
 * signatures are rendered: self and cls receivers, the __new__ result, keyword collectors and
 * async methods. Each check searches the whole stub for exact substrings, so spacing, indentation
 * and line feeds matter. The last test ties the one-line docstrings to the descriptions table,
 * after description_problems reports nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_stubs/registry.hpp"
#include "stubgen/descriptions.hpp"
#include "stubgen/stub_writer.hpp"

namespace {

// Searching resumes one byte past each match, so overlapping matches are all counted.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(StubWriter, WritesEveryClassOnceWithItsRunTimeNature) {
  const std::string stub = solvane::stubgen::write_stub();
  for (const solvane::stubs::ClassRecord& c : solvane::stubs::class_records()) {
    const std::string head = "class " + std::string(c.name);
    // The leading line feed and the trailing ':' or '(' keep "class X" from matching a longer name
    // such as "class XY". The sum must be exactly 1, so a class with no base or with a base is
    // each found once.
    EXPECT_EQ(count_of(stub, "\n" + head + ":") + count_of(stub, "\n" + head + "("), 1u) << c.name;
  }
  // Classes the module never creates are for typing only; the two that Python code may derive
  // from have instance layouts of their own; the rest cannot be derived from.
  const std::vector<std::string> expected{
      "@typing.type_check_only\nclass InferenceSettings:",
      "@typing.type_check_only\nclass SerializedThread:\n    \"\"\"",
      "@typing.type_check_only\nclass SpawnTrainingFuture:",
      "@typing_extensions.disjoint_base\nclass InferenceModel:",
      "@typing_extensions.disjoint_base\nclass JobNotifier:",
      "@typing.final\nclass TrainingModel(InferenceModel):",
      "@typing.final\nclass SolvaneJobNotifier(JobNotifier):",
      "\nclass SolvaneError(builtins.Exception):\n    \"\"\"",
      "\nimport builtins\nimport typing\nimport typing_extensions\n\n__all__ = [\n    \"SolvaneError\",\n",
      "\n    \"get_client\",\n",
      "\nThread: typing.TypeAlias = typing.Union[StringThread, TokenizedThread, SerializedThread]\n",
  };
  for (const std::string& e : expected) EXPECT_NE(stub.find(e), std::string::npos) << e;
  // The stub must not import brevanto_solvane.
  EXPECT_EQ(stub.find("import brevanto_solvane"), std::string::npos);
  // Typing-only classes like SpawnTrainingFuture must not be exported: `__all__` entries are the
  // indented, quoted names.
  EXPECT_EQ(count_of(stub, "    \"SpawnTrainingFuture\""), 0u);
}

TEST(StubWriter, RendersSignaturesAsPythonCallsThem) {
  const std::string stub = solvane::stubgen::write_stub();
  const std::vector<std::string> expected{
      // The receiver that the record lists as `slf` is `self`.
      "    def __enter__(self) -> SolvaneClient:\n",
      // Calling the class yields the class, whatever the record's constructor returns.
      "    def __new__(cls, client: SolvaneClient, job_id: builtins.str) -> SolvaneJobNotifier:\n",
      // Keyword collectors annotate each collected value.
      "uri: typing.Optional[builtins.str] = None, **py_kwargs: typing.Any) -> JobArtifact:\n",
      "    def extra_params(self, **extra_params: typing.Any) -> ModelBuilder:\n",
      "    def model(self, path: builtins.str, kv_cache_len: builtins.int = 131072, "
      "tokens_to_generate: builtins.int = 2048) -> ModelBuilder:\n",
      "    @staticmethod\n    async def from_fragments(raw_turns: ",
      "    @classmethod\n    def with_metadata(cls, turns: typing.Sequence[tuple[builtins.str, builtins.str]], "
      "metadata: typing.Any) -> StringThread:\n",
      "    @property\n    def duration_sec(self) -> builtins.float: ...\n",
      "    async def get_grader_config(self, grader_key: builtins.str) -> builtins.str:\n",
      "    async def dealloc(self) -> None:\n",
      "    def to_python_dict(self) -> builtins.dict[typing.Any, typing.Any]:\n",
      "\nasync def get_client(addr: builtins.str, num_gpus: builtins.int, api_key: typing.Optional[builtins.str] = None, ",
      "    artifact: JobArtifact\n    @property\n    def id(self) -> builtins.str: ...\n",
      // Grade, JobNotifier and StageNotifier get their methods from the supplementary records.
      "    def __new__(cls, value: builtins.float, grader_key: builtins.str, "
      "reasoning: typing.Optional[builtins.str] = None) -> Grade:\n",
      "    def __new__(cls) -> JobNotifier:\n",
      "class StageNotifier:\n    \"\"\"Reports the progress of one stage: printed for a JobNotifier, sent to the "
      "service for a SolvaneJobNotifier.\"\"\"\n"
      "    def set_monitoring_link(self, monitoring_link: builtins.str) -> None:\n",
  };
  for (const std::string& e : expected) EXPECT_NE(stub.find(e), std::string::npos) << e;
  // No receiver named slf may survive anywhere in the stub.
  EXPECT_EQ(stub.find("slf"), std::string::npos);
  // The notifier's __new__ must return the class itself, not a tuple whose first element is
  // SolvaneJobNotifier.
  EXPECT_EQ(stub.find("tuple[SolvaneJobNotifier"), std::string::npos);
}

TEST(StubWriter, DescribesEveryClassAndCallableInOneLineOfProse) {
  // Problems found in the descriptions table come back as strings, so an empty vector means the
  // table is consistent with the records.
  EXPECT_EQ(solvane::stubgen::description_problems(), std::vector<std::string>{});
  const std::string stub = solvane::stubgen::write_stub();
  // The prose is the body of each definition, where editors look for it; properties stay bare.
  const std::vector<std::string> expected{
      "class InferenceModel:\n    \"\"\"A handle on a spawned model",
      "    async def generate(self, thread: StringThread) -> StringThread:\n        \"\"\"Sends the thread for "
      "generation; awaitable, gives the thread with the model's answer appended.\"\"\"\n",
      "    def inf(self) -> InferenceModel:\n        \"\"\"An inference-only handle",
      // The declared result stays None; the prose says what awaiting the call gives.
      "    async def dealloc(self) -> None:\n        \"\"\"Asks the service to release the model (a repeated call "
      "sends nothing); awaitable, gives the empty tuple.\"\"\"\n",
      "-> SolvaneClient:\n    \"\"\"Opens a session with the service at addr; awaitable",
      "    @property\n    def duration_sec(self) -> builtins.float: ...\n",
  };
  for (const std::string& e : expected) EXPECT_NE(stub.find(e), std::string::npos) << e;
  std::size_t docstrings = 0;
  // Splits the stub at line feeds. Each iteration looks at one line, starting just past the
  // previous line feed.
  for (std::size_t start = 0, end = 0; start < stub.size(); start = end + 1) {
    end = stub.find('\n', start);
    const std::string line = stub.substr(start, end - start);
    if (line.find("\"\"\"") == std::string::npos) continue;
    ++docstrings;
    // Each docstring must open and close on the same line.
    EXPECT_EQ(count_of(line, "\"\"\""), 2u) << line;
  }
  // There is exactly one docstring line per description, so no description goes unused or is
  // written twice, and properties get none.
  EXPECT_EQ(docstrings, solvane::stubgen::descriptions().size());
}
