#include "praxo_core/core/blueprint.hpp"

#include <string>
#include <utility>
#include <vector>

namespace praxo::core::blueprint {

namespace {

using Property = std::pair<std::string, Json>;

Json typed(const char* type) { return Json{{"type", type}}; }

Json with_enum(const Json& values) {
  Json p = typed("string");
  p["enum"] = values;
  return p;
}

Json with_const(const char* value) {
  Json p = typed("string");
  p["const"] = value;
  return p;
}

Json array_of(const Json& items) {
  Json p = typed("array");
  p["items"] = items;
  return p;
}

// Every object schema closes itself and lists its properties and requirements in table order.
Json object_schema(const std::vector<Property>& properties,
                   const std::vector<std::string>& required) {
  Json props = Json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  Json s = Json::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  s["properties"] = std::move(props);
  s["required"] = required;
  return s;
}

// The constants below are built in declaration order within this one file.
const Json kSeverityValues = {"high", "medium", "low", "info"};
const Json kCategoryValues = {"architecture", "security", "performance", "code-quality"};

Json make_finding_item() {
  return object_schema(
      {{"file_path", typed("string")},
       {"line_number", typed("integer")},
       {"severity", with_enum(kSeverityValues)},
       {"issue", typed("string")},
       {"suggestion", typed("string")},
       {"confidence", typed("number")},
       {"category", with_enum(kCategoryValues)},
       {"code_replacement", array_of(typed("string"))},
       {"replacement_line_count", typed("integer")}},
      {"file_path", "line_number", "severity", "issue", "suggestion", "confidence", "category"});
}

}  // namespace

const Json FINDING_ITEM = make_finding_item();

const Json FINDINGS_SCHEMA = object_schema({{"findings", array_of(FINDING_ITEM)}}, {"findings"});

const Json ERROR_CODES = {"max_iterations_no_verdict", "invalid_response_schema",
                          "tool_unavailable", "model_refusal", "internal_error"};

namespace {

const Json kFindingsBranch = object_schema({{"status", with_const("findings")},
                                            {"findings", array_of(FINDING_ITEM)},
                                            {"summary", typed("string")}},
                                           {"status", "findings"});

const Json kCleanBranch = object_schema({{"status", with_const("clean")},
                                         {"summary", typed("string")},
                                         {"confidence", typed("number")}},
                                        {"status", "summary", "confidence"});

const Json kErrorDetail = object_schema({{"code", with_enum(ERROR_CODES)},
                                         {"message", typed("string")},
                                         {"iterations_used", typed("integer")}},
                                        {"code", "message"});

const Json kErrorBranch =
    object_schema({{"status", with_const("error")}, {"error", kErrorDetail}}, {"status", "error"});

Json make_three_state() {
  Json s = Json::object();
  s["anyOf"] = Json::array({kFindingsBranch, kCleanBranch, kErrorBranch});
  return s;
}

}  // namespace

const Json THREE_STATE_SCHEMA = make_three_state();

namespace {

const Json kDriftVerdictValues = {"aligned", "partial", "contradicts", "unaddressed"};
const Json kIntentQualityValues = {"strong", "weak", "missing"};

const Json kDriftAcItem = object_schema({{"ac_id", typed("string")},
                                         {"verdict", with_enum(kDriftVerdictValues)},
                                         {"evidence", typed("string")}},
                                        {"ac_id", "verdict", "evidence"});

Json number_or_null() {
  Json p = Json::object();
  p["type"] = Json::array({"number", "null"});
  return p;
}

}  // namespace

const Json HEADING_SCHEMA = object_schema(
    {{"intent_quality", with_enum(kIntentQualityValues)},
     {"intent_quality_coaching", typed("string")},
     {"na", typed("boolean")},
     {"drift_score", number_or_null()},
     {"per_ac", array_of(kDriftAcItem)},
     {"summary", typed("string")}},
    {"intent_quality", "intent_quality_coaching", "na", "drift_score", "per_ac", "summary"});

namespace {

Json output_config(const Json& schema) {
  Json format = Json::object();
  format["type"] = "json_schema";
  format["schema"] = schema;
  Json wrapper = Json::object();
  wrapper["format"] = std::move(format);
  return wrapper;
}

Json response_format(const char* name, const Json& schema) {
  Json inner = Json::object();
  inner["name"] = name;
  inner["strict"] = true;
  inner["schema"] = schema;
  Json wrapper = Json::object();
  wrapper["type"] = "json_schema";
  wrapper["json_schema"] = std::move(inner);
  return wrapper;
}

}  // namespace

Json output_config_for_findings() { return output_config(FINDINGS_SCHEMA); }

Json output_config_for_three_state() { return output_config(THREE_STATE_SCHEMA); }

Json openai_response_format_for_three_state() {
  return response_format("three_state_response", THREE_STATE_SCHEMA);
}

Json openai_response_format_for_findings() {
  return response_format("findings_response", FINDINGS_SCHEMA);
}

}  // namespace praxo::core::blueprint
