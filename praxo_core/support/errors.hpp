// The error vocabulary every module shares: five bases a caller catches by meaning, each on the
// standard exception its older handlers already catch, and the one "not implemented" error.
// Modules keep their own named errors as leaves of these bases.
//
//   try {
//     run_review();
//   } catch (const praxo::support::ConfigurationError& e) {  // a setting to fix, not a retry
//   } catch (const praxo::support::ProviderError& e) {       // e.status(): 429, 500, 0 (no answer)
//   }
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "praxo_core/support/http.hpp"
#include "praxo_core/support/json.hpp"

namespace praxo::support {

// A setting, a configuration file or a name chosen in one (a model, a team) that cannot be used.
// Retrying does not help; the user changes the configuration.
class ConfigurationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~ConfigurationError() override;
};

// An AI provider's request failed or its answer cannot be used. Texts carry the provider, the
// HTTP status and the provider's own message, never a key or an Authorization header.
class ProviderError : public std::runtime_error {
 public:
  ProviderError(const std::string& what, std::string provider, long status = 0,
                std::optional<std::string> message = std::nullopt,
                std::optional<Json> body = std::nullopt, Headers headers = {});
  ~ProviderError() override;
  [[nodiscard]] const std::string& provider() const { return provider_; }
  [[nodiscard]] long status() const { return status_; }  // 0 when no answer came
  // The provider's readable message, when it sent one.
  [[nodiscard]] const std::optional<std::string>& message() const { return message_; }
  [[nodiscard]] const std::optional<Json>& body() const { return body_; }  // decoded JSON body
  [[nodiscard]] const Headers& headers() const { return headers_; }
  // Case-insensitive; none when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The error's class name, for log lines ("RateLimitError", "ProviderTimeoutError", ...).
  [[nodiscard]] virtual const char* kind() const;

 private:
  std::string provider_;
  long status_;
  std::optional<std::string> message_;
  std::optional<Json> body_;
  Headers headers_;
};

// A hosting platform (pull requests, comments, threads) answered with an error or not at all.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~PlatformError() override;
};

// A file this system keeps for itself (comment state, fingerprints) that cannot be read, trusted
// or written.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~StoreError() override;
};

// A command line or option that cannot be understood; the message says what to do instead.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~UsageError() override;
};

// An operation a base class leaves to its subclasses, or one a platform does not offer. A
// programming error, so it is no failure of any of the bases above; what() may be empty.
class NotImplementedError : public std::logic_error {
 public:
  NotImplementedError() : std::logic_error("") {}
  using std::logic_error::logic_error;
  ~NotImplementedError() override;
};

// Why a model call failed, in this system's own words and never the provider's text, for what a
// run reports of a phase the model did not do: "HTTP 503", "rate-limited (HTTP 429)", "no
// answer" (a time-out or a cut connection), or "an answer that could not be used".
[[nodiscard]] std::string model_failure(const std::exception& error);

}  // namespace praxo::support
