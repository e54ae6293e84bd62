#include <gtest/gtest.h>

#include <cstdlib>

#include "codec/url.hpp"
#include "model/model_path.hpp"
#include "model/providers.hpp"

using namespace solvane::model;

TEST(ModelPath, Normalisation) {
  struct Case {
    const char* in;
    const char* path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"model_registry", "model_registry", {}},
      {"model_registr", "model_registry://model_registr", {}},
      {"model_registry_x", "model_registry_x", {}},
      {"model_registry://m?api_key=k", "model_registry://m?api_key=k", {}},
      {"org/model", "model_registry://org/model", {}},
      {"my-model", "model_registry://my-model", {}},
      {"", "model_registry://", {}},
      {"://x", "model_registry://://x", {}},
      {"openai://m1?api_key=k", "openai://m1", "k"},
      {"openai://m1?api_key=k1&api_key=k2", "openai://m1", "k2"},
      {"openai://m1?api_key=a%2Bb+c", "openai://m1", "a+b c"},
      {"store://org/model", "store://org", {}},
      {"file:///tmp/m", "file://", {}},
      {"base:8b", "base://", {}},
      {"C:\\models\\m", "c://", {}},
      {"https://user:pw@Example.COM:8443/p/q?x=1#frag", "https://example.com", {}},
      {"Anthropic://Claude-Sonnet/x?y=1", "anthropic://Claude-Sonnet", {}},
      {"http://[::1]:80/", "http://[::1]", {}},
      {"http://0x7f.1/", "http://127.0.0.1", {}},
      {"http:/ex.com", "http://ex.com", {}},
      {"http://", "model_registry://http://", {}},
      {"ws://a b", "model_registry://ws://a b", {}},
  };
  for (const auto& c : cases) {
    auto n = normalise_model_path(c.in);
    EXPECT_EQ(n.path, c.path) << c.in;
    EXPECT_EQ(n.api_key, c.key) << c.in;
  }
}

TEST(ModelPath, UrlSerialisation) {
  // For special schemes the host is lower-cased and IDN labels are turned into Punycode. Default
  // ports are dropped, dot segments resolved, spaces percent-encoded, and an empty path becomes
  // "/". Other schemes keep their text.
  const std::pair<const char*, const char*> cases[] = {
      {"https://EXAMPLE.com/a/./b/../c?q=1 2#f g", "https://example.com/a/c?q=1%202#f%20g"},
      {"wss://h:443/api/v1/recipe?use_case=a%20b", "wss://h/api/v1/recipe?use_case=a%20b"},
      {"ws://127.0.0.1:8000", "ws://127.0.0.1:8000/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"foo://h/p", "foo://h/p"},
      {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://XN--bcher-KVA.de/", "http://xn--bcher-kva.de/"},
      // "xn--" inside a label is no Punycode prefix: the label (longer than DNS allows, which
      // is no fault here) is lower-cased like any other
      {"http:5xN--8888888888888888888888888888888888888888888888888888888888888888h", "http://5xn--8888888888888888888888888888888888888888888888888888888888888888h/"},
  };
  for (auto [in, want] : cases) {
    auto u = solvane::codec::parse_url(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->href(), want);
    auto again = solvane::codec::parse_url(u->href());  // a serialised URL parses to itself
    ASSERT_TRUE(again) << in;
    EXPECT_EQ(again->href(), want);
  }
  // Rejected are a space in a host, an unclosed IPv6 bracket, a port above 65535, a scheme
  // starting with a digit, a bad percent escape, and the xn-- labels shown in either case.
  for (const char* bad : {"http://exa mple.com", "http://[::1", "http://h:99999/", "1http://x", "http://%zz/",
                          "http://xn--a.de/", "http://XN--a.de/"})
    EXPECT_FALSE(solvane::codec::parse_url(bad)) << bad;
}

TEST(Providers, Table) {
  // Scheme matching ignores case and anything after the host; a colon without // does not count,
  // and a bare name has no provider.
  const std::pair<const char*, std::optional<ExternalProvider>> cases[] = {
      {"oai://gpt", ExternalProvider::OpenAi},
      {"openai://gpt", ExternalProvider::OpenAi},
      {"legacy-oai://gpt", ExternalProvider::LegacyOpenAi},
      {"legacy-openai://gpt", ExternalProvider::LegacyOpenAi},
      {"Anthropic://claude", ExternalProvider::Anthropic},
      {"anthropic://claude/x?y=1", ExternalProvider::Anthropic},
      {"google://gemini", ExternalProvider::Google},
      {"google:gemini", std::nullopt},
      {"other://m", std::nullopt},
      {"gemini", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(parse_provider_path(path), want) << path;
  EXPECT_EQ(resolve_provider("oai://m")->provider_api_key_var(), "OPENAI_API_KEY");
  // The legacy OpenAI scheme shares the OpenAI key variable.
  EXPECT_EQ(resolve_provider("legacy-oai://m")->provider_api_key_var(), "OPENAI_API_KEY");
  EXPECT_EQ(resolve_provider("anthropic://m")->provider_api_key_var(), "ANTHROPIC_API_KEY");
  EXPECT_EQ(resolve_provider("google://m")->provider_api_key_var(), "GOOGLE_API_KEY");
  // An unrecognised path resolves to a null pointer rather than failing.
  EXPECT_EQ(resolve_provider("m"), nullptr);
}

TEST(Providers, ValueOrEnv) {
  ::setenv("SOLVANE_TEST_KEY", "", 1);
  // A set but empty variable yields an empty string, while an unset one yields nullopt; an
  // explicit value wins either way.
  EXPECT_EQ(value_or_env(std::string("x"), "SOLVANE_TEST_KEY"), "x");
  EXPECT_EQ(value_or_env(std::nullopt, "SOLVANE_TEST_KEY"), "");
  ::unsetenv("SOLVANE_TEST_KEY");
  EXPECT_EQ(value_or_env(std::nullopt, "SOLVANE_TEST_KEY"), std::nullopt);
}
