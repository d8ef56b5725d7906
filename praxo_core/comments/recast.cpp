#include "praxo_core/comments/recast.hpp"

#include <stdexcept>

#include "praxo_core/support/text.hpp"
#include "praxo_core/support/toml.hpp"

namespace praxo::comments::recast {
namespace {

namespace sup = praxo::support;
using sup::Json;

int64_t to_integer(const Json& value, const char* what) {
  if (auto n = sup::int_of(value)) return *n;
  throw std::invalid_argument(std::string(what) + " must be an integer, got " +
                              sup::repr_of(value));
}

const Json& mapping(const Json& value, const std::string& what) {
  if (!value.is_object()) {
    throw std::invalid_argument(what + " must be a mapping, got " + sup::type_name(value));
  }
  return value;
}

std::string text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : sup::str_of(*it);
}

Json finding(const std::string& file_path, const std::string& fingerprint, const Json& entry) {
  auto line = entry.find("line_number");
  auto state = entry.find("state");
  const bool has_state = state != entry.end() && !state->is_null() && *state != Json("");
  return Json{{"file_path", file_path},
              {"fingerprint", fingerprint},
              {"line_number", line == entry.end() ? 0 : to_integer(*line, "line_number")},
              {"state", has_state ? sup::str_of(*state) : std::string("unresolved")},
              {"platform_comment_id", text_member(entry, "platform_comment_id")},
              {"comment_body", text_member(entry, "comment_body")}};
}

}  // namespace

std::string comment_json_to_toml(const Json& data) {
  if (!data.is_object() || !data.contains("pr_number") || !data.contains("platform")) {
    throw std::invalid_argument("data must contain 'pr_number' and 'platform' keys");
  }
  Json findings = Json::array();
  if (auto files = data.find("files"); files != data.end()) {
    for (const auto& [file_path, entries] : mapping(*files, "'files'").items()) {
      for (const auto& [fingerprint, entry] : mapping(entries, "'" + file_path + "'").items()) {
        findings.push_back(
            finding(file_path, fingerprint, mapping(entry, "'" + fingerprint + "'")));
      }
    }
  }
  const Json document = {{"meta",
                          {{"pr_number", to_integer(data.at("pr_number"), "pr_number")},
                           {"platform", sup::str_of(data.at("platform"))}}},
                         {"findings", std::move(findings)}};
  return sup::dump_toml(document);
}

}  // namespace praxo::comments::recast
