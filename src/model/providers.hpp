// Outside model providers: a model path whose URL scheme names one is hosted by that
// provider, and its API key comes from the builder or the provider's variable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::model {

enum class ExternalProvider : std::uint8_t { Anthropic, OpenAi, LegacyOpenAi, Google };

class ProviderSettings {
 public:
  explicit ProviderSettings(ExternalProvider provider) : provider_(provider) {}
  ExternalProvider provider() const { return provider_; }
  // Name of the environment variable holding this provider's API key.
  std::string_view provider_api_key_var() const;

 private:
  ExternalProvider provider_;
};

std::optional<ExternalProvider> parse_provider_path(std::string_view path);
std::shared_ptr<const ProviderSettings> resolve_provider(std::string_view path);

// The explicit value when given, else the variable's value when set and valid UTF-8
// (an empty value counts as set), else nothing.
std::optional<std::string> value_or_env(const std::optional<std::string>& explicit_value, const char* variable);

}  // namespace solvane::model
