// The session URL and its parsing as a request target.
#include <gtest/gtest.h>

#include "connection/protocol_client.hpp"
#include "connection/uri.hpp"

namespace solvane::connection {
namespace {

TEST(RecipeUrl, QueryPairsFollowTheirSeparatorRule) {
  struct Case {
    std::string addr;
    std::optional<std::string> use_case, compute_pool;
    std::string want;
  } cases[] = {
      {"ws://h", "uc", "cp", "ws://h/api/v1/recipe?use_case=uc&compute_pool=cp"},
      {"ws://h", std::nullopt, "cp", "ws://h/api/v1/recipe?compute_pool=cp"},
      {"ws://h", std::nullopt, std::nullopt, "ws://h/api/v1/recipe"},
      {"ws://h?x=1", "uc", std::nullopt, "ws://h?x=1/api/v1/recipe&use_case=uc"},
      // The values are percent-encoded: RFC 3986's unreserved characters stay, every other
      // byte (UTF-8 included) becomes %XX, so no value ends the query or adds a pair.
      {"ws://h/", "a&b=c", std::nullopt, "ws://h//api/v1/recipe?use_case=a%26b%3Dc"},
      {"ws://h", "a#b", "p q", "ws://h/api/v1/recipe?use_case=a%23b&compute_pool=p%20q"},
      {"ws://h", "Az09-._~", "+%/?", "ws://h/api/v1/recipe?use_case=Az09-._~&compute_pool=%2B%25%2F%3F"},
      {"ws://h", "\xc3\xa9", "", "ws://h/api/v1/recipe?use_case=%C3%A9&compute_pool="},
  };
  for (const auto& c : cases) EXPECT_EQ(recipe_url(c.addr, c.use_case, c.compute_pool), c.want);
}

TEST(ParseUri, AcceptsRequestTargetsAndRefusesWhatTheyCannotHold) {
  auto ok = parse_uri("wss://user@example.com:9000/api/v1/recipe?use_case=a&b=c#frag");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->scheme, "wss");
  EXPECT_EQ(ok->host, "example.com");
  EXPECT_EQ(ok->port, 9000);
  EXPECT_EQ(ok->target(), "/api/v1/recipe?use_case=a&b=c");
  EXPECT_EQ(ok->host_header(), "example.com:9000");
  EXPECT_EQ(ok->text(), "wss://user@example.com:9000/api/v1/recipe?use_case=a&b=c");

  auto v6 = parse_uri("ws://[::1]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->bare_host(), "::1");
  EXPECT_EQ(v6->path, "/");

  // A scheme that is neither ws nor wss parses here and fails only when connecting.
  EXPECT_TRUE(parse_uri("http://h/x").ok());

  const std::pair<const char*, UriError::Kind> bad[] = {
      {"", UriError::Kind::Empty},
      {"ws://h/api/v1/recipe?use_case=a b", UriError::Kind::InvalidUriChar},
      {"ws://h/a b", UriError::Kind::InvalidUriChar},
      {"ws://h a/x", UriError::Kind::InvalidUriChar},
      {"h:9000/x", UriError::Kind::SchemeMissing},
      {"1ws://h", UriError::Kind::InvalidScheme},
      {"ws:///x", UriError::Kind::AuthorityMissing},
      {"ws://h:99999/x", UriError::Kind::InvalidPort},
      {"ws://h:9x/x", UriError::Kind::InvalidPort},
      {"ws://[::1/x", UriError::Kind::InvalidAuthority},
  };
  for (const auto& [text, kind] : bad) {
    auto r = parse_uri(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
}

}  // namespace
}  // namespace solvane::connection
