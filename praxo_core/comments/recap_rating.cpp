#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "praxo_core/comments/recap.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"

namespace praxo::comments::recap {
namespace {

namespace sup = praxo::support;

constexpr std::string_view FULL_STAR = "\u2B50";
constexpr std::string_view HALF_STAR = "\u2728";
constexpr std::string_view EMPTY_STAR = "\u2606";
constexpr double PERFECT = 5.0;
// A configured floor far outside 0..5 would otherwise ask for any number of glyphs.
constexpr double MAX_SCORE_MAGNITUDE = 100.0;

// A decimal number in text ("0.5", " 2 ", "+1e-1", "inf"); the C locale's rules, whatever the
// process locale is.
double number_from_text(const std::string& raw) {
  const std::string text = sup::utf8::strip(raw);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') {
    ++first;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (text.empty() || error != std::errc() || end != last) {
    throw std::invalid_argument("could not convert string to float: " + sup::repr_of(Json(raw)));
  }
  return value;
}

double weight(const Json& cfg, const char* key, double fallback) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return number_from_text(it->get<std::string>());
  throw std::invalid_argument(std::string("rating weight '") + key +
                              "' must be a number or numeric text, not '" + sup::type_name(*it) +
                              "'");
}

std::string repeat(std::string_view glyph, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out.append(glyph);
  return out;
}

}  // namespace

std::string _star_rating(int64_t total, int64_t high, int64_t medium, int64_t low, int64_t info,
                         const Json& rating_cfg) {
  if (total == 0) return "\u2B50\u2B50\u2B50\u2B50\u2B50 5.0/5.0";
  const Json cfg = sup::truthy(rating_cfg) ? rating_cfg : Json::object();
  if (!cfg.is_object()) {
    throw std::invalid_argument("rating configuration must be a mapping, not '" +
                                sup::type_name(cfg) + "'");
  }
  const double w_high = weight(cfg, "high", 1.5);
  const double w_medium = weight(cfg, "medium", 0.3);
  const double w_low = weight(cfg, "low", 0.05);
  const double w_info = weight(cfg, "info", 0.0);
  const double floor = weight(cfg, "floor", 1.0);

  const double penalty = static_cast<double>(high) * w_high +
                         static_cast<double>(medium) * w_medium + static_cast<double>(low) * w_low +
                         static_cast<double>(info) * w_info;
  // The cap first, the floor last: a floor above 5 wins. NaN penalties fall to the cap.
  const double score = std::max(floor, std::min(PERFECT, PERFECT - penalty));
  if (std::isnan(score)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::fabs(score) > MAX_SCORE_MAGNITUDE) {
    throw std::invalid_argument("rating score " + sup::float_repr(score) +
                                " is out of range; check the rating floor");
  }
  const auto full = static_cast<int64_t>(score);  // toward zero
  const int64_t half = score - static_cast<double>(full) >= 0.5 ? 1 : 0;
  const int64_t empty = 5 - full - half;

  char number[32];
  std::snprintf(number, sizeof number, "%.1f", score);
  return repeat(FULL_STAR, full) + repeat(HALF_STAR, half) + repeat(EMPTY_STAR, empty) + " " +
         number + "/5.0";
}

}  // namespace praxo::comments::recap
