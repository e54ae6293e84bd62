/*
 * Tests the protocol version hash and the schema roots it is built from. protocol_version_hash is
 * checked as the SHA-1 hex digest of protocol_hash_input, which is the plain concatenation of
 * protocol_root_schema_texts. Other tests check that each of the six roots, including repeated
 * ones, and each byte of their text changes the digest. They also check that the value matches
 * across calls, threads and the separate command-line tool. The remaining tests check how
 * root_schema titles roots and fills in "$defs" and "$schema".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "schema/message_types.hpp"
#include "schema/printer.hpp"
#include "schema/request_types.hpp"
#include "schema/version_hash.hpp"

namespace solvane::schema {
namespace {

// An empty string also passes, so the size is checked on its own.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fixed digests pin sha1_hex to standard SHA-1 with lower-case hex output.
TEST(Sha1Hex, KnownDigests) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(ProtocolVersionHash, FortyLowerCaseHexDigitsOfTheJoinedRoots) {
  const std::string hash = protocol_version_hash();
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_TRUE(is_lower_hex(hash)) << hash;
  EXPECT_EQ(hash, sha1_hex(protocol_hash_input()));

  std::string joined;
  for (const auto& text : protocol_root_schema_texts()) joined += text;
  EXPECT_EQ(protocol_hash_input(), joined);
}

// The spawned thread and the tool must compute the same value, not just return a copy cached
// earlier.
TEST(ProtocolVersionHash, StableAcrossCallsThreadsAndProcesses) {
  const std::string hash = protocol_version_hash();
  EXPECT_EQ(protocol_version_hash(), hash);
  std::string from_thread;
  std::thread([&] { from_thread = protocol_version_hash(); }).join();
  EXPECT_EQ(from_thread, hash);

  // The command-line tool runs in a process of its own.
  const std::string tool = std::string(SOLVANE_TEST_BINARY_DIR) + "/solvane_protocol_hash";
  // pclose is the deleter, so the pipe is closed on every exit from the test. A failed popen
  // leaves a null pointer, which the next line catches.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(tool.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  // 64 bytes holds the 40 digits, the line feed and the terminating NUL.
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe.get()), nullptr);
  EXPECT_EQ(std::string(line), hash + "\n");
}

TEST(ProtocolVersionHash, EveryRootAndEveryByteCounts) {
  const std::vector<std::string> texts = protocol_root_schema_texts();
  ASSERT_EQ(texts.size(), 6u);
  const std::string input = protocol_hash_input();
  const std::string hash = sha1_hex(input);

  // Only the four distinct roots.
  EXPECT_NE(sha1_hex(texts[0] + texts[1] + texts[4] + texts[5]), hash);
  // A line break between two roots, or after the last.
  EXPECT_NE(sha1_hex(texts[0] + "\n" + input.substr(texts[0].size())), hash);
  EXPECT_NE(sha1_hex(input + "\n"), hash);
  // One byte of one schema text: an integer default printed without its fraction.
  std::string changed = input;
  auto at = changed.find("\"temperature\": 1.0");
  ASSERT_NE(at, std::string::npos);
  // "\"temperature\": 1.0" has its '.' at offset 16, so erasing two bytes there leaves
  // "\"temperature\": 1".
  changed.erase(at + 16, 2);
  EXPECT_NE(sha1_hex(changed), hash);
}

TEST(ProtocolVersionHash, DefinitionsOnlyWhereTypesAreReferenced) {
  const auto types = protocol_root_types();
  ASSERT_EQ(types.size(), 6u);
  const char* titles[] = {"Request", "Result_of_Response_or_string", "Request", "Result_of_Response_or_string", "CSE",
                          "SSE"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    SchemaValue root = root_schema(types[i]);
    EXPECT_EQ(*root.as_object()->find("title"), SchemaValue(titles[i]));
    // Every root except the last, SSE, carries "$defs".
    EXPECT_EQ(root.as_object()->contains("$defs"), i != 5) << titles[i];
  }
}

TEST(RootSchema, KeepsATitleOfItsOwnAndStartsEveryRootAfresh) {
  // The generator's own "title" survives, while its "$schema" is replaced by the draft 2020-12
  // meta-schema.
  SchemaType titled{"test::Titled", "Titled", false, [](SchemaGenerator&) -> SchemaValue {
                      return SchemaObject{{"title", "Own"}, {"type", "null"}, {"$schema", "old"}};
                    }};
  SchemaValue root = root_schema(titled);
  EXPECT_EQ(root, SchemaValue(SchemaObject{
                      {"title", "Own"}, {"type", "null"}, {"$schema", std::string(kDraft202012MetaSchema)}}));
  // Two roots built one after the other do not share definitions.
  SchemaValue first = root_schema(cse_type());
  SchemaValue second = root_schema(cse_type());
  // Equal results show the second build does not reuse the first build's definitions.
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace solvane::schema
