#include "praxo_core/core/prescan.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "praxo_core/core/conduit.hpp"
#include "praxo_core/core/switchboard.hpp"
#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/json.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::prescan {

namespace sup = praxo::support;
namespace utf8 = praxo::support::utf8;
using models::FileChange;
using sup::Json;
using switchboard::Log;

PrescanTypeError::~PrescanTypeError() = default;

const std::string PRESCAN_PROMPT_INSTRUCTIONS =
    R"TEXT(You are a code review orchestrator. Analyse this diff and respond with valid JSON only. Name the reviewers you select exactly as listed: elvy (security), jorv (performance), tovi (code quality), fesk (architecture).

You MUST respond using ONLY this exact JSON schema — no other format is accepted:

TEMPLATE:
{
  "detected_areas": [
    {"emoji": "<relevant emoji>", "description": "<area detected in the diff>"}
  ],
  "selected_agents": [
    {"emoji": "<agent emoji>", "name": "<reviewer name: elvy, jorv, tovi or fesk>", "reason": "<high-level reason e.g. for auth review>", "files": ["<file path 1>", "<file path 2>"]}
  ],
  "languages": ["<detected programming languages>"],
  "risk_areas": ["<risk labels e.g. authentication, database, api-boundary, concurrency>"],
  "summary": "<1-2 sentence plain English summary of what this diff does>"
}

EXAMPLE:
{
  "detected_areas": [
    {"emoji": "🔐", "description": "Authentication middleware (login flow updated)"
},
    {"emoji": "🗄️", "description": "Database migrations (users table schema change)"},
    {"emoji": "⚡", "description": "API endpoints (new rate limiting logic)"}
  ],
  "selected_agents": [
    {"emoji": "🛡️", "name": "elvy", "reason": "for auth review", "files": ["app/auth.py", "app/middleware.py"]},
    {"emoji": "🗄️", "name": "fesk", "reason": "for schema validation", "files": ["migrations/001_users.sql"]},
    {"emoji": "⏱️", "name": "jorv", "reason": "for API optimization", "files": ["app/api.py", "app/routes.py"]}
  ],
  "languages": ["python"],
  "risk_areas": ["authentication", "database", "api-boundary"],
  "summary": "This diff updates the login flow, migrates the users table, and adds rate limiting to API endpoints."
})TEXT";

namespace {
// The decoded reply is not a JSON object, so its members cannot be read.
class ReplyShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The elements a member yields when walked: an array's elements, a text's characters, an
// object's member names; anything else cannot be walked.
std::vector<Json> walk(const Json& value, std::string_view member) {
  std::vector<Json> items;
  if (value.is_array()) {
    items.assign(value.begin(), value.end());
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      (void)utf8::next_code_point(text, pos);
      items.emplace_back(text.substr(start, pos - start));
    }
  } else if (value.is_object()) {
    for (const auto& [name, _] : value.items()) items.emplace_back(name);
  } else {
    throw PrescanTypeError("'" + sup::type_name(value) + "' object is not iterable (member '" +
                           std::string(member) + "')");
  }
  return items;
}

std::string to_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : sup::str_of(value);
}

std::string member_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : to_text(*it);
}

std::vector<std::string> texts_of(const Json& value, std::string_view member) {
  std::vector<std::string> out;
  for (const Json& item : walk(value, member)) out.push_back(to_text(item));
  return out;
}

bool is_text_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::vector<std::string> as_texts(const Json& value) {
  std::vector<std::string> out;
  for (const Json& item : value) out.push_back(item.get<std::string>());
  return out;
}

Json system_blocks(const std::string& summary, std::string_view provider) {
  std::string instructions = PRESCAN_PROMPT_INSTRUCTIONS;
  if (!conduit::JSON_FORMAT_PROVIDERS.contains(provider)) instructions += ANTHROPIC_JSON_SUFFIX;
  return Json::array({
      Json{{"type", "text"},
           {"text", "Diff summary:\n" + summary},
           {"cache_control", conduit::CACHE_CONTROL_1H}},
      Json{{"type", "text"},
           {"text", "The diff summary above is what you must analyse. " + instructions}},
  });
}

// Step 13: the result from the decoded reply. Members of the wrong type take the value they
// would have when absent (with one warning), so no reader meets a list that holds a number.
PrescanResult build_result(const Json& data, const std::vector<std::string>& detected,
                           std::string reply, std::optional<OrchestratorResponse> parsed) {
  if (!data.is_object()) {
    throw ReplyShapeError("'" + sup::type_name(data) + "' object has no attribute 'get'");
  }
  PrescanResult result;
  std::vector<std::string> wrong;
  result.languages = detected;
  if (const auto it = data.find("languages"); it != data.end()) {
    if (is_text_list(*it)) {
      result.languages = as_texts(*it);
    } else {
      wrong.emplace_back("languages");
    }
  }
  if (const auto it = data.find("risk_areas"); it != data.end()) {
    if (is_text_list(*it)) {
      result.risk_areas = as_texts(*it);
    } else {
      wrong.emplace_back("risk_areas");
    }
  }
  if (const auto it = data.find("summary"); it != data.end()) {
    if (it->is_string()) {
      result.summary = it->get<std::string>();
    } else {
      wrong.emplace_back("summary");
    }
  }
  if (!wrong.empty()) {
    std::string names;
    for (const std::string& name : wrong) names += (names.empty() ? "" : ", ") + name;
    Log::ilbra().warning("Shared analysis reply has members of the wrong type (%s); using defaults",
                         names);
  }
  if (parsed && !parsed->selected_agents.empty()) {
    for (const SelectedAgent& agent : parsed->selected_agents) {
      result.suggested_agents.push_back(utf8::lower(agent.name));
    }
  } else {
    result.suggested_agents.assign(DEFAULT_SUGGESTED_AGENTS.begin(),
                                   DEFAULT_SUGGESTED_AGENTS.end());
  }
  result.raw_response = std::move(reply);
  result.orchestrator_response = std::move(parsed);
  return result;
}

// Steps 2 to 13: everything the guard in run_prescan covers.
PrescanResult analyse(const std::vector<FileChange>& changes, conduit::Conduit& client,
                      int64_t max_lines, std::string_view provider,
                      const std::vector<std::string>& detected) {
  const std::string summary = detail::build_diff_summary(changes, max_lines);
  const std::string cache_key = sup::sha256_hex(summary).substr(0, 16);
  const std::string resolved =
      provider.empty() ? detail::detect_provider(client) : std::string(provider);
  const Json messages = Json::array(
      {Json{{"role", "user"}, {"content", "Analyse the diff above and respond with valid JSON."}}});
  const conduit::CompletionResult completion =
      client.complete(messages, {.system = system_blocks(summary, resolved),
                                 .cache_key = cache_key,
                                 .agent_name = std::string(PRESCAN)});
  const std::string& reply = completion.text;
  Log::ilbra().debug("Shared analysis raw response (%d chars): %.300r",
                     static_cast<int64_t>(utf8::length(reply)), utf8::repair(reply));
  const std::string stripped = detail::strip_fences(reply);
  if (stripped.empty()) {
    throw std::invalid_argument("LLM returned empty response after fence stripping");
  }
  const Json data = sup::parse_json(stripped);
  std::optional<OrchestratorResponse> parsed;
  try {
    parsed = detail::parse_orchestrator_response(stripped);
  } catch (const std::invalid_argument&) {
    // Covers decoding, value and type errors: the loose result below still serves.
  } catch (const std::out_of_range&) {
  }
  return build_result(data, detected, reply, std::move(parsed));
}

}  // namespace

PrescanResult run_prescan(const std::vector<FileChange>& changes, conduit::Conduit& client,
                          int64_t max_diff_summary_lines, std::string_view provider) {
  const std::set<std::string> found = detect_languages(changes);
  const std::vector<std::string> detected(found.begin(), found.end());
  try {
    return analyse(changes, client, max_diff_summary_lines, provider, detected);
  } catch (const std::invalid_argument& e) {
    Log::ilbra().warning("Shared analysis failed: %s", std::string(e.what()));
  } catch (const std::out_of_range& e) {
    Log::ilbra().warning("Shared analysis failed: %s", std::string(e.what()));
  } catch (const std::system_error& e) {
    Log::ilbra().exception("Shared analysis failed (system error): %s", std::string(e.what()));
  } catch (const ReplyShapeError& e) {
    Log::ilbra().exception("Shared analysis failed (system error): %s", std::string(e.what()));
  }
  return PrescanResult::fallback(detected);
}

std::string debug_string(const PrescanResult& result) {
  auto list = [](const std::vector<std::string>& items) { return sup::repr_of(Json(items)); };
  return "PrescanResult(languages=" + list(result.languages) +
         ", risk_areas=" + list(result.risk_areas) +
         ", suggested_agents=" + list(result.suggested_agents) +
         ", summary=" + sup::repr_of(Json(result.summary)) +
         ", raw_response=" + sup::repr_of(Json(utf8::repair(result.raw_response))) +
         ", error=" + sup::repr_of(Json(result.error)) + ")";
}

namespace detail {

OrchestratorResponse parse_orchestrator_response(std::string_view raw) {
  const Json data = sup::parse_json(raw);
  if (!data.is_object()) throw std::invalid_argument("Expected JSON object");
  for (std::string_view key :
       {"detected_areas", "selected_agents", "languages", "risk_areas", "summary"}) {
    if (!data.contains(key)) {
      throw std::invalid_argument("Missing required field: " + std::string(key));
    }
  }
  OrchestratorResponse response;
  for (const Json& item : walk(data.at("detected_areas"), "detected_areas")) {
    if (!item.is_object()) continue;
    response.detected_areas.push_back(
        {.emoji = member_text(item, "emoji"), .description = member_text(item, "description")});
  }
  for (const Json& item : walk(data.at("selected_agents"), "selected_agents")) {
    if (!item.is_object()) continue;
    SelectedAgent agent{.emoji = member_text(item, "emoji"),
                        .name = member_text(item, "name"),
                        .reason = member_text(item, "reason")};
    if (const auto files = item.find("files"); files != item.end()) {
      for (const Json& file : walk(*files, "files")) {
        if (file.is_string()) agent.files.push_back(file.get<std::string>());
      }
    }
    response.selected_agents.push_back(std::move(agent));
  }
  response.languages = texts_of(data.at("languages"), "languages");
  response.risk_areas = texts_of(data.at("risk_areas"), "risk_areas");
  response.summary = to_text(data.at("summary"));
  return response;
}

std::string build_diff_summary(const std::vector<FileChange>& changes, int64_t max_lines_per_file) {
  std::string summary;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) summary += "\n\n";
    summary += "File: " + changes[i].file_path + "\n";
    const std::vector<std::string> lines = utf8::splitlines(changes[i].diff);
    const auto count = static_cast<int64_t>(lines.size());
    // A negative limit counts from the end, as a slice would.
    const int64_t keep = max_lines_per_file >= 0 ? std::min(count, max_lines_per_file)
                                                 : std::max<int64_t>(0, count + max_lines_per_file);
    for (int64_t n = 0; n < keep; ++n) {
      if (n > 0) summary += "\n";
      summary += lines[static_cast<std::size_t>(n)];
    }
  }
  return summary;
}

std::string detect_provider(const conduit::Conduit& client) {
  const char* mangled = typeid(client).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // The class's own name, without its namespaces.
  if (const std::size_t colon = name.rfind("::"); colon != std::string::npos) {
    name = name.substr(colon + 2);
  }
  name = sup::ascii_lower(name);
  for (std::string_view provider : {"anthropic", "azure", "openrouter", "openai"}) {
    if (name.find(provider) != std::string::npos) return std::string(provider);
  }
  return {};
}

std::string strip_fences(std::string_view reply) {
  std::string text = utf8::strip(reply);
  std::string_view view = text;
  if (view.starts_with("```")) {
    view.remove_prefix(3);
    if (view.starts_with("json")) view.remove_prefix(4);
    std::size_t pos = 0;
    while (pos < view.size()) {
      std::size_t next = pos;
      if (!utf8::is_space(utf8::next_code_point(view, next))) break;
      pos = next;
    }
    view.remove_prefix(pos);
    if (view.starts_with("\n")) view.remove_prefix(1);
  }
  std::string rest(view);
  // The closing fence: "```" and only whitespace after it, at the very end.
  const std::size_t fence = rest.rfind("```");
  if (fence != std::string::npos && utf8::strip(std::string_view(rest).substr(fence + 3)).empty()) {
    std::size_t cut = fence;
    if (cut > 0 && rest[cut - 1] == '\n') --cut;
    rest.resize(cut);
  }
  return utf8::strip(rest);
}

}  // namespace detail

}  // namespace praxo::core::prescan
