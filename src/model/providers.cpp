/*
 * Maps a model path's URL scheme to an outside provider and names the environment variable holding
 * that provider's API key, with an explicit value taking precedence over the environment.
 */
#include "model/providers.hpp"

#include <cstdlib>

#include "codec/url.hpp"
#include "codec/utf8.hpp"

namespace solvane::model {

std::string_view ProviderSettings::provider_api_key_var() const {
  switch (provider_) {
    case ExternalProvider::Anthropic: return "ANTHROPIC_API_KEY";
    case ExternalProvider::OpenAi:
    case ExternalProvider::LegacyOpenAi: return "OPENAI_API_KEY";
    case ExternalProvider::Google: return "GOOGLE_API_KEY";
  }
  // Reached only when no case above matched, that is for a value outside the enum's four members.
  return "";
}

std::optional<ExternalProvider> parse_provider_path(std::string_view path) {
  auto url = codec::parse_url(path);
  // A path whose parse has no host names no provider, whatever its scheme; otherwise the scheme
  // alone decides, and OpenAi and LegacyOpenAi each accept two spellings.
  if (!url || !url->host) return std::nullopt;
  const std::string& s = url->scheme;
  if (s == "anthropic") return ExternalProvider::Anthropic;
  if (s == "openai" || s == "oai") return ExternalProvider::OpenAi;
  if (s == "legacy-openai" || s == "legacy-oai") return ExternalProvider::LegacyOpenAi;
  if (s == "google") return ExternalProvider::Google;
  return std::nullopt;
}

std::shared_ptr<const ProviderSettings> resolve_provider(std::string_view path) {
  auto p = parse_provider_path(path);
  if (!p) return nullptr;
  return std::make_shared<const ProviderSettings>(*p);
}

std::optional<std::string> value_or_env(const std::optional<std::string>& explicit_value, const char* variable) {
  if (explicit_value) return explicit_value;
  const char* v = std::getenv(variable);
  // An unset variable and one whose bytes are not valid UTF-8 both give nothing; an empty value is
  // kept as an empty string.
  if (!v || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace solvane::model
