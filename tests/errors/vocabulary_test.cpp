// The shared error bases: each module's named errors are caught by the one base of their
// meaning, by none of the others, and still by the standard exception older handlers catch.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "praxo_core/comments/pinpoint.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/catalog.hpp"
#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/hostlink_wire.hpp"
#include "praxo_core/core/squad.hpp"
#include "praxo_core/support/errors.hpp"
#include "praxo_core/support/guarded_dir.hpp"

namespace {

namespace sup = praxo::support;
namespace conduit = praxo::core::conduit;

template <class Handler>
bool caught_as(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Handler&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The meaning bases that catch what `raise` throws, by name.
std::vector<std::string> meanings(const std::function<void()>& raise) {
  std::vector<std::string> out;
  if (caught_as<sup::ConfigurationError>(raise)) out.emplace_back("configuration");
  if (caught_as<sup::ProviderError>(raise)) out.emplace_back("provider");
  if (caught_as<sup::PlatformError>(raise)) out.emplace_back("platform");
  if (caught_as<sup::StoreError>(raise)) out.emplace_back("store");
  if (caught_as<sup::UsageError>(raise)) out.emplace_back("usage");
  if (caught_as<sup::NotImplementedError>(raise)) out.emplace_back("not implemented");
  return out;
}

struct Leaf {
  std::string name;
  std::function<void()> raise;
  std::string meaning;
  std::function<bool(const std::function<void()>&)> standard;  // the older handler's type
};

template <class E, class... Args>
std::function<void()> raises(Args... args) {
  return [=] { throw E(args...); };
}

TEST(ErrorVocabulary, EachLeafIsCaughtByItsBaseAndItsStandardException) {
  const auto value_error = caught_as<std::invalid_argument>;
  const auto runtime_error = caught_as<std::runtime_error>;
  const auto logic_error = caught_as<std::logic_error>;
  const std::vector<Leaf> leaves = {
      {"ModelRegistryError", raises<praxo::core::catalog::ModelRegistryError>("no model"),
       "configuration", value_error},
      {"TeamNotFoundError", raises<praxo::core::squad::TeamNotFoundError>("no team"),
       "configuration", value_error},
      {"TeamValueError", raises<praxo::core::squad::TeamValueError>("bad team"), "configuration",
       value_error},
      {"TeamTypeError", raises<praxo::core::squad::TeamTypeError>("bad kind"), "configuration",
       value_error},
      {"RateLimitError", raises<conduit::RateLimitError>("429", "openai", 429L), "provider",
       runtime_error},
      {"ProviderStatusError", raises<conduit::ProviderStatusError>("500", "openai", 500L),
       "provider", runtime_error},
      {"ProviderTimeoutError", raises<conduit::ProviderTimeoutError>("timed out", "openai"),
       "provider", runtime_error},
      {"ProviderConnectionError", raises<conduit::ProviderConnectionError>("refused", "openai"),
       "provider", runtime_error},
      {"ProviderResponseError", raises<conduit::ProviderResponseError>("no choices", "openai"),
       "provider", runtime_error},
      // Once a bare std::exception: a runtime_error handler let it pass.
      {"HttpError",
       raises<praxo::core::hostlink::HttpError>(404L, std::string("Not Found"),
                                                std::string("https://api.github.com/x"),
                                                std::string("{}")),
       "platform", runtime_error},
      {"LinkRefused", raises<sup::LinkRefused>(std::filesystem::path(".praxo/state")), "store",
       runtime_error},
      {"UsageError", raises<sup::UsageError>("unknown option"), "usage", value_error},
      {"NotImplementedError", [] { throw praxo::comments::pinpoint::NotImplementedError(); },
       "not implemented", logic_error},
  };
  for (const Leaf& leaf : leaves) {
    EXPECT_EQ(meanings(leaf.raise), std::vector<std::string>{leaf.meaning}) << leaf.name;
    EXPECT_TRUE(leaf.standard(leaf.raise)) << leaf.name;
  }
}

TEST(ErrorVocabulary, OneNotImplementedErrorAcrossModules) {
  // A handler written against the comment adapters catches the positions module's stub.
  namespace pp = praxo::comments::pinpoint;
  EXPECT_TRUE(caught_as<praxo::comments::wharf::NotImplementedError>([] {
    (void)pp::BasePinpoint().to_api_params({"src/app.py", pp::PositionStatus::ANCHORED, "r", 1, 1});
  }));
}

TEST(ErrorVocabulary, PlatformErrorKeepsItsStatusAndText) {
  const praxo::core::hostlink::HttpError error(404, "Not Found", "https://api.github.com/x",
                                               "{\"message\": \"Not Found\"}");
  const sup::PlatformError& base = error;
  EXPECT_STREQ(base.what(), "HTTP Error 404: Not Found");
  EXPECT_EQ(error.status(), 404);
  EXPECT_EQ(error.body(), "{\"message\": \"Not Found\"}");
}

}  // namespace
