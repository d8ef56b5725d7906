// A webhook delivery: the first line is the event name (sent in each platform's event header),
// the rest the body. Every platform's reader sees it; the body is also checked as a signed
// payload against a signature taken from its own first bytes. (The thread classes of the
// comment layer have no webhook reader of their own.)
#include <stdexcept>

#include "fuzz/fuzz_common.hpp"
#include "praxo_core/comments/wharf.hpp"
#include "praxo_core/core/harbor.hpp"
#include "praxo_core/core/meridian.hpp"
#include "praxo_core/support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using praxo::support::Json;
  const auto text = praxo::fuzzing::as_text(data, size);
  const auto cut = text.find('\n');
  const std::string event(text.substr(0, cut));
  const auto body = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  (void)praxo::core::harbor::Harbor::verify_webhook_signature_with_secret(
      body, text.substr(0, std::min<std::size_t>(size, 71)), "fuzz-secret");
  (void)praxo::core::meridian::Meridian::verify_webhook_token(event, "fuzz-secret");

  Json payload;
  try {
    payload = praxo::support::parse_json(body);
  } catch (const praxo::support::JsonError&) {
    return 0;
  }
  const praxo::support::Headers headers = {{"x-github-event", event},
                                           {"X-Gitlab-Event", event},
                                           {"X-Event-Key", event},
                                           {"Content-Type", "application/json"}};
  const auto each = [&](auto&& parse) {
    try {
      if (const auto record = parse(headers, payload)) (void)praxo::support::dumps(*record);
    } catch (const std::invalid_argument&) {
    }
  };
  each(praxo::core::harbor::Harbor::parse_webhook_event);
  each(praxo::core::meridian::Meridian::parse_webhook_event);
  each(praxo::comments::wharf::BitbucketAdapter::parse_webhook_event);
  return 0;
}
