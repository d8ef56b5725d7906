#include "praxo_core/core/finale.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "praxo_core/core/blueprint.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::core::finale {

namespace {

namespace sup = praxo::support;
using Handler = Finale (*)(const Json& parsed);

constexpr std::string_view kFence = "```";

bool is_error_code(const std::string& code) {
  for (const Json& known : blueprint::ERROR_CODES) {
    if (known.is_string() && known.get_ref<const std::string&>() == code) return true;
  }
  return false;
}

Finale schema_error(const std::string& message) {
  return Finale::error("invalid_response_schema", message);
}

Finale handle_findings(const Json& parsed) {
  if (!parsed.contains("findings") || !parsed["findings"].is_array()) {
    return schema_error(
        "response carries status=findings but no findings array \u2014 the schema requires both");
  }
  if (parsed.contains("error")) {
    return schema_error(
        "response carries both status=findings and an error block; the three-state contract is "
        "exclusive");
  }
  return Finale::findings(parsed);
}

Finale handle_clean(const Json& parsed) {
  const auto summary = parsed.find("summary");
  if (summary == parsed.end() || !summary->is_string() ||
      sup::utf8::strip(summary->get_ref<const std::string&>()).empty()) {
    return schema_error(
        "status=clean response missing required 'summary' field; a bare clean is "
        "indistinguishable from a silent bail-out");
  }
  const auto confidence = parsed.find("confidence");
  // nlohmann keeps booleans apart from numbers, so true and false fail here as they should.
  if (confidence == parsed.end() || !confidence->is_number()) {
    return schema_error("status=clean response missing required numeric 'confidence' field");
  }
  if (parsed.contains("findings") || parsed.contains("error")) {
    return schema_error("status=clean response carries other branch fields");
  }
  return Finale::clean(parsed);
}

std::optional<int64_t> integral_count(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    // Saturates: a count beyond the signed range is still "many", never a wrapped negative.
    const uint64_t raw = value.get<uint64_t>();
    const auto cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(raw > cap ? cap : raw);
  }
  return std::nullopt;
}

Finale handle_error(const Json& parsed) {
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) {
    return schema_error("status=error response missing required 'error' object");
  }
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) {
    return schema_error("error.code must be a string from the closed set");
  }
  std::string message;
  const auto raw_message = error->find("message");
  if (raw_message != error->end() && sup::truthy(*raw_message)) {
    message =
        raw_message->is_string() ? raw_message->get<std::string>() : sup::str_of(*raw_message);
  }
  std::optional<int64_t> iterations;
  const auto raw_iterations = error->find("iterations_used");
  if (raw_iterations != error->end()) iterations = integral_count(*raw_iterations);
  return Finale::error(code->get<std::string>(), message, iterations);
}

// The closed set of status texts; a further branch is one more handler and one more entry.
const std::map<std::string, Handler>& branch_handlers() {
  static const std::map<std::string, Handler> handlers = {
      {"findings", &handle_findings}, {"clean", &handle_clean}, {"error", &handle_error}};
  return handlers;
}

std::string known_statuses() {
  std::string out = "[";
  for (const auto& [status, handler] : branch_handlers()) {
    if (out.size() > 1) out += ", ";
    out += sup::repr_of(Json(status));
  }
  return out + "]";
}

}  // namespace

Finale Finale::findings(Json payload) { return Finale("findings", std::move(payload)); }

Finale Finale::clean(Json payload) { return Finale("clean", std::move(payload)); }

Finale Finale::error(const std::string& code, const std::string& message,
                     std::optional<int64_t> iterations_used) {
  std::string final_code = code;
  std::string final_message = message;
  if (!is_error_code(code)) {
    final_message += " (original code: " + sup::repr_of(Json(code)) + ")";
    final_code = "internal_error";
  }
  Json error = Json::object();
  error["code"] = final_code;
  error["message"] = final_message;
  if (iterations_used) error["iterations_used"] = *iterations_used;
  Json payload = Json::object();
  payload["status"] = "error";
  payload["error"] = std::move(error);
  return Finale("error", std::move(payload));
}

Finale classify_finale(const TurnEnd& turn) {
  if (turn.stop_reason && *turn.stop_reason == "refusal") {
    return Finale::error("model_refusal", "model returned stop_reason=refusal",
                         turn.iterations_used);
  }
  const std::optional<Json> parsed =
      detail::try_parse_json(detail::strip_markdown_fence(turn.raw_text));
  if (!parsed || !parsed->contains("status")) {
    if (turn.hit_iteration_cap) {
      return Finale::error(
          "max_iterations_no_verdict",
          "tool loop ran out of iterations before the model emitted a structured verdict",
          turn.iterations_used);
    }
    return Finale::error("invalid_response_schema",
                         "response was empty, not JSON, or missing the 'status' discriminator",
                         turn.iterations_used);
  }
  const Json& status = (*parsed)["status"];
  if (status.is_string()) {
    const auto handler = branch_handlers().find(status.get<std::string>());
    if (handler != branch_handlers().end()) return handler->second(*parsed);
  }
  return Finale::error(
      "invalid_response_schema",
      "response.status=" + sup::repr_of(status) + " is not one of " + known_statuses(),
      turn.iterations_used);
}

namespace detail {

std::string strip_markdown_fence(std::string_view text) {
  std::string out = sup::utf8::strip(text);
  if (out.starts_with(kFence)) {
    const std::size_t line_end = out.find('\n');
    out = line_end == std::string::npos ? std::string() : out.substr(line_end + 1);
  }
  if (out.ends_with(kFence)) {
    const std::size_t line_start = out.rfind('\n');
    out = line_start == std::string::npos ? std::string() : out.substr(0, line_start);
  }
  return sup::utf8::strip(out);
}

std::optional<Json> try_parse_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    Json parsed = sup::parse_json(text);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const sup::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace praxo::core::finale
