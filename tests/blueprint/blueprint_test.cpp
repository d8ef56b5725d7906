// The output schemas: their exact documents (the provider caches a compiled grammar keyed on
// the schema text), the replies they accept and refuse, and the independence of the wrappers.
#include "praxo_core/core/blueprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace bp = praxo::core::blueprint;
using praxo::support::dumps;
using Json = praxo::support::Json;

// Just enough JSON Schema for these documents: type (one or a list), enum, const, properties,
// required, additionalProperties false, items, anyOf.
bool valid(const Json& value, const Json& schema);

bool type_matches(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

bool valid(const Json& value, const Json& schema) {
  if (schema.contains("anyOf")) {
    for (const Json& branch : schema["anyOf"]) {
      if (valid(value, branch)) return true;
    }
    return false;
  }
  if (schema.contains("type")) {
    const Json& t = schema["type"];
    bool ok = false;
    if (t.is_string()) ok = type_matches(value, t.get<std::string>());
    for (const Json& each : t.is_array() ? t : Json::array()) {
      ok = ok || type_matches(value, each.get<std::string>());
    }
    if (!ok) return false;
  }
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
    return false;
  }
  if (schema.contains("const") && value != schema["const"]) return false;
  if (value.is_object() && schema.contains("properties")) {
    for (const auto& [key, member] : value.items()) {
      if (schema["properties"].contains(key)) {
        if (!valid(member, schema["properties"][key])) return false;
      } else if (schema.value("additionalProperties", true) == false) {
        return false;
      }
    }
    for (const Json& req : schema.value("required", Json::array())) {
      if (!value.contains(req.get<std::string>())) return false;
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (const Json& item : value) {
      if (!valid(item, schema["items"])) return false;
    }
  }
  return true;
}

const Json kFinding = Json::parse(R"({"file_path": "a.py", "line_number": 3, "severity": "high",
  "issue": "i", "suggestion": "s", "confidence": 0.9, "category": "security"})");

TEST(Blueprint, FindingItemDocument) {
  EXPECT_EQ(dumps(bp::FINDING_ITEM),
            R"({"type": "object", "additionalProperties": false, "properties": {"file_path": )"
            R"({"type": "string"}, "line_number": {"type": "integer"}, "severity": {"type": )"
            R"("string", "enum": ["high", "medium", "low", "info"]}, "issue": {"type": "string"}, )"
            R"("suggestion": {"type": "string"}, "confidence": {"type": "number"}, "category": )"
            R"({"type": "string", "enum": ["architecture", "security", "performance", )"
            R"("code-quality"]}, "code_replacement": {"type": "array", "items": {"type": )"
            R"("string"}}, "replacement_line_count": {"type": "integer"}}, "required": )"
            R"(["file_path", "line_number", "severity", "issue", "suggestion", "confidence", )"
            R"("category"]})");
  EXPECT_EQ(bp::FINDINGS_SCHEMA["properties"]["findings"]["items"], bp::FINDING_ITEM);
  EXPECT_EQ(dumps(bp::ERROR_CODES),
            R"(["max_iterations_no_verdict", "invalid_response_schema", "tool_unavailable", )"
            R"("model_refusal", "internal_error"])");
}

TEST(Blueprint, ThreeStateDocument) {
  const Json& s = bp::THREE_STATE_SCHEMA;
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s["anyOf"].size(), 3u);
  EXPECT_EQ(dumps(s["anyOf"][1]),
            R"({"type": "object", "additionalProperties": false, "properties": {"status": )"
            R"({"type": "string", "const": "clean"}, "summary": {"type": "string"}, )"
            R"("confidence": {"type": "number"}}, "required": ["status", "summary", )"
            R"("confidence"]})");
  EXPECT_EQ(dumps(s["anyOf"][2]),
            R"({"type": "object", "additionalProperties": false, "properties": {"status": )"
            R"({"type": "string", "const": "error"}, "error": {"type": "object", )"
            R"("additionalProperties": false, "properties": {"code": {"type": "string", "enum": )"
            R"(["max_iterations_no_verdict", "invalid_response_schema", "tool_unavailable", )"
            R"("model_refusal", "internal_error"]}, "message": {"type": "string"}, )"
            R"("iterations_used": {"type": "integer"}}, "required": ["code", "message"]}}, )"
            R"("required": ["status", "error"]})");
  EXPECT_EQ(s["anyOf"][0]["required"], Json::array({"status", "findings"}));
  EXPECT_EQ(s["anyOf"][0]["properties"]["findings"]["items"], bp::FINDING_ITEM);
}

TEST(Blueprint, RepliesAcceptedAndRefused) {
  Json bare = kFinding;
  Json full = kFinding;
  full["code_replacement"] = Json::array({"x = 1"});
  full["replacement_line_count"] = 1;
  Json extra = kFinding;
  extra["note"] = "n";
  Json critical = kFinding;
  critical["severity"] = "critical";
  struct Case {
    const char* name;
    Json reply;
    const Json* schema;
    bool ok;
  };
  const Json& three = bp::THREE_STATE_SCHEMA;
  const std::vector<Case> cases = {
      {"findings_without_summary",
       Json{{"status", "findings"}, {"findings", Json::array({bare, full})}}, &three, true},
      {"clean", Json{{"status", "clean"}, {"summary", "ok"}, {"confidence", 0.8}}, &three, true},
      {"clean_without_confidence", Json{{"status", "clean"}, {"summary", "ok"}}, &three, false},
      {"error_without_iterations",
       Json{{"status", "error"}, {"error", {{"code", "model_refusal"}, {"message", "m"}}}}, &three,
       true},
      {"error_unknown_code",
       Json{{"status", "error"}, {"error", {{"code", "oops"}, {"message", "m"}}}}, &three, false},
      {"finding_extra_member", Json{{"findings", Json::array({extra})}}, &bp::FINDINGS_SCHEMA,
       false},
      {"finding_severity_critical", Json{{"findings", Json::array({critical})}},
       &bp::FINDINGS_SCHEMA, false},
      {"bare_array", Json::array({bare}), &bp::FINDINGS_SCHEMA, false},
      {"status_mismatch", Json{{"status", "clean"}, {"findings", Json::array()}}, &three, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.reply, *c.schema), c.ok) << c.name;
  }
}

TEST(Blueprint, DriftAggregate) {
  Json agg = Json::parse(R"({"intent_quality": "strong", "intent_quality_coaching": "",
    "na": false, "drift_score": null, "per_ac": [{"ac_id": "AC1", "verdict": "aligned",
    "evidence": "e"}], "summary": "s"})");
  EXPECT_TRUE(valid(agg, bp::HEADING_SCHEMA));
  agg["drift_score"] = 0.25;
  EXPECT_TRUE(valid(agg, bp::HEADING_SCHEMA));
  EXPECT_EQ(bp::HEADING_SCHEMA["properties"]["drift_score"]["type"],
            Json::array({"number", "null"}));
  for (const char* member :
       {"intent_quality", "intent_quality_coaching", "na", "drift_score", "per_ac", "summary"}) {
    Json missing = agg;
    missing.erase(member);
    EXPECT_FALSE(valid(missing, bp::HEADING_SCHEMA)) << member;
  }
  Json bad_verdict = agg;
  bad_verdict["per_ac"][0]["verdict"] = "maybe";
  EXPECT_FALSE(valid(bad_verdict, bp::HEADING_SCHEMA));
}

TEST(Blueprint, WrappersAreIndependent) {
  Json a = bp::output_config_for_three_state();
  EXPECT_EQ(dumps(a),
            dumps(Json{{"format", {{"type", "json_schema"}, {"schema", bp::THREE_STATE_SCHEMA}}}}));
  a["format"]["schema"]["anyOf"].clear();
  a["cache"] = true;
  EXPECT_EQ(bp::THREE_STATE_SCHEMA["anyOf"].size(), 3u);
  EXPECT_EQ(bp::output_config_for_three_state(),
            (Json{{"format", {{"type", "json_schema"}, {"schema", bp::THREE_STATE_SCHEMA}}}}));

  Json f1 = bp::output_config_for_findings();
  Json f2 = bp::output_config_for_findings();
  f1["extra"] = 1;
  EXPECT_FALSE(f2.contains("extra"));
  EXPECT_EQ(f2["format"]["schema"], bp::FINDINGS_SCHEMA);

  EXPECT_EQ(dumps(bp::openai_response_format_for_three_state()),
            dumps(Json{{"type", "json_schema"},
                       {"json_schema",
                        {{"name", "three_state_response"},
                         {"strict", true},
                         {"schema", bp::THREE_STATE_SCHEMA}}}}));
  EXPECT_EQ(bp::openai_response_format_for_findings()["json_schema"]["name"], "findings_response");
  EXPECT_EQ(bp::openai_response_format_for_findings()["json_schema"]["schema"],
            bp::FINDINGS_SCHEMA);
}

}  // namespace
