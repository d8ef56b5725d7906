/*
 * Holds the out-of-line parts of the shared error classes and turns a caught exception into a
 * short phrase for reports.
 */
#include "praxo_core/support/errors.hpp"

#include <utility>

#include "praxo_core/support/text.hpp"

namespace praxo::support {

// Out-of-line destructors anchor each class's type information in this one library, so a
// handler in any module catches what another module threw.
ConfigurationError::~ConfigurationError() = default;
PlatformError::~PlatformError() = default;
StoreError::~StoreError() = default;
UsageError::~UsageError() = default;
NotImplementedError::~NotImplementedError() = default;

ProviderError::ProviderError(const std::string& what, std::string provider, long status,
                             std::optional<std::string> message, std::optional<Json> body,
                             Headers headers)
    : std::runtime_error(what),
      provider_(std::move(provider)),
      status_(status),
      message_(std::move(message)),
      body_(std::move(body)),
      headers_(std::move(headers)) {}

ProviderError::~ProviderError() = default;

std::optional<std::string> ProviderError::header(std::string_view name) const {
  // When a header occurs more than once, the first in stored order wins.
  for (const auto& [key, value] : headers_) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

const char* ProviderError::kind() const { return "ProviderError"; }

std::string model_failure(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for an unrelated exception instead of throwing, so
  // callers can pass whatever std::exception they caught.
  const auto* provider = dynamic_cast<const ProviderError*>(&error);
  if (provider == nullptr) return "an answer that could not be used";
  const long status = provider->status();
  // Must come before the general test for 400 and above, which would report plain "HTTP 429".
  if (status == 429) return "rate-limited (HTTP 429)";
  if (status == 0) return "no answer";
  if (status >= 400) return "HTTP " + std::to_string(status);
  // Reached with a status such as 200: the provider answered, yet the call still ended in an
  // error.
  return "an answer that could not be used";
}

}  // namespace praxo::support
