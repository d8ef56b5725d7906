#include "praxo_core/core/log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <shared_mutex>
#include <typeinfo>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::core::log {

namespace support = praxo::support;
using support::Json;

// ---------------------------------------------------------------------------------------------
// Process-wide state of the log module: the channel registry and the engine. Both are created
// on first use and never destroyed, so threads still logging while the process exits never meet
// a destroyed object, and a channel or engine handed out earlier stays valid for good.

namespace {

struct Registry {
  std::shared_mutex lock;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels;  // registration order
  std::vector<std::shared_ptr<Channel>> retired;  // replaced channels, kept alive for holders
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

std::atomic<PraxoLogger*> g_engine{nullptr};
std::atomic<unsigned> g_generation{1};
std::mutex g_engine_lock;

std::vector<PraxoLogger*>& retired_engines() {
  static auto* engines = new std::vector<PraxoLogger*>();
  return *engines;
}

// The general facility shows level 5 as VERBOSE too, so plain loggers and channels agree.
const bool g_verbose_named = [] {
  support::add_level_name(VERBOSE, "VERBOSE");
  return true;
}();

std::shared_ptr<Channel> find_channel(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lk(r.lock);
  for (const auto& [key, channel] : r.channels) {
    if (key == name) return channel;
  }
  return nullptr;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return out;
}

// The environment's words: the five level words and "off".
std::optional<int> env_level_word(std::string_view word) {
  static const std::pair<std::string_view, int> kWords[] = {
      {"verbose", VERBOSE}, {"debug", DEBUG}, {"info", INFO},
      {"warning", WARNING}, {"error", ERROR}, {"off", OFF}};
  for (const auto& [w, level] : kWords) {
    if (w == word) return level;
  }
  return std::nullopt;
}

std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The message filled with its arguments, or, when they do not fit, the message and the
// arguments' representations side by side: "msg ('x',)".
// Whether the message holds a conversion other than "%%".
bool has_placeholder(std::string_view message) {
  for (std::size_t at = message.find('%'); at != std::string_view::npos;
       at = message.find('%', at + 2)) {
    if (at + 1 >= message.size() || message[at + 1] != '%') return true;
  }
  return false;
}

std::string format_message(std::string_view message, const std::vector<Json>& args) {
  // A lone mapping is what "%(key)s" conversions read from; with no conversion at all it is
  // an argument left over, like any other.
  const bool lone_mapping_unused =
      args.size() == 1 && args[0].is_object() && !has_placeholder(message);
  if (!lone_mapping_unused) {
    try {
      return support::percent_format(message, args);
    } catch (const support::FormatError&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  std::string out(message);
  out += " (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::repr_of(args[i]);
  }
  if (args.size() == 1) out += ",";
  out += ")";
  return out;
}

std::string demangle(const char* mangled) {
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return out;
}

// "<kind>: <message>" of one exception, and the exception it was thrown from, if any.
std::string describe(const std::exception_ptr& error, std::exception_ptr& cause) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
      cause = nested->nested_ptr();
    }
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : "unknown exception";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::string level_name(int level) {
  switch (level) {
    case VERBOSE:
      return "VERBOSE";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    default:
      return support::level_name(level);
  }
}

namespace detail {

namespace {

// Index of the '(' that opens the group closed by the ')' at `close`, or npos.
std::size_t matching_open(std::string_view s, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The last "::"-separated component of a qualified name, skipping "::" inside template
// arguments and stopping at the blank before it (which ends the return type).
std::string_view last_component(std::string_view s) {
  int angle = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>') ++angle;
    if (c == '<' && angle > 0) --angle;
    if (angle > 0) continue;
    if (c == ' ' || c == '*' || c == '&') return s.substr(i + 1);
    if (c == ':' && i > 0 && s[i - 1] == ':') return s.substr(i + 1);
  }
  return s;
}

}  // namespace

std::string bare_function_name(std::string_view pretty) {
  std::string_view s = pretty;
  if (const auto with = s.rfind(" [with "); with != std::string_view::npos && s.ends_with(']')) {
    s = s.substr(0, with);
  }
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return "<unknown>";
  if (s.back() == '>' && s.find("<lambda") != std::string_view::npos) return "<lambda>";
  // Cut the parameter list and anything after it (const, noexcept, ref qualifiers).
  if (const auto close = s.rfind(')'); close != std::string_view::npos) {
    const auto open = matching_open(s, close);
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  // Operators hold characters ('<', '(', '*') that the scan below would misread.
  if (const auto op = s.rfind("operator"); op != std::string_view::npos) {
    const bool starts = op == 0 || s[op - 1] == ':' || s[op - 1] == ' ';
    const std::string_view rest = s.substr(op + 8);
    const bool symbolic =
        rest.find_first_not_of(" +-*/%^&|~!=<>,()[]") == std::string_view::npos || rest[0] == ' ';
    if (starts && symbolic) return std::string(s.substr(op));
  }
  std::string_view name = last_component(s);
  // An explicit specialisation shows its template arguments: drop them.
  if (name.ends_with('>')) {
    if (const auto lt = name.find('<'); lt != std::string_view::npos && lt > 0) {
      name = name.substr(0, lt);
    }
  }
  return name.empty() ? "<unknown>" : std::string(name);
}

std::string current_exception_trace() {
  std::exception_ptr error = std::current_exception();
  if (!error) return "";
  std::vector<std::string> chain;  // outermost first
  for (int guard = 0; error && guard < 16; ++guard) {
    std::exception_ptr cause;
    chain.push_back(describe(error, cause));
    error = cause;
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) {
      out += "\nThe above exception was the direct cause of the following exception:\n\n";
    }
    out += *it + "\n";
  }
  return out;
}

void reset_for_tests() {
  {
    Registry& r = registry();
    std::unique_lock lk(r.lock);
    for (auto& entry : r.channels) r.retired.push_back(std::move(entry.second));
    r.channels.clear();
  }
  std::lock_guard lk(g_engine_lock);
  if (PraxoLogger* engine = g_engine.load()) retired_engines().push_back(engine);
  g_engine.store(nullptr, std::memory_order_release);
  g_generation.fetch_add(1);
}

unsigned generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Channel

Channel::Channel(std::string name, std::string emoji, int level)
    : name_(std::move(name)),
      emoji_(std::move(emoji)),
      level_(level),
      env_var_("PRAXO_LOG_" + ascii_upper(name_)) {
  resolve_env_var();
}

void Channel::resolve_env_var() {
  const std::string value = support::ascii_lower(support::env_get(env_var_).value_or(""));
  if (value.empty()) return;
  if (const auto level = env_level_word(value)) level_.store(*level, std::memory_order_relaxed);
}

void Channel::set_level(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (logger_ != nullptr) logger_->update_third_party_loggers(Log::is_any_verbose());
}

void Channel::log_message(int level, std::string_view message, const std::vector<Json>& args,
                          const std::source_location& where) const {
  if (level < this->level()) return;
  const std::string text = args.empty() ? std::string(message) : format_message(message, args);
  const std::string_view file = where.file_name() != nullptr ? where.file_name() : "";
  const bool known = !file.empty();
  std::string line = emoji_;
  line += " [";
  line += name_;
  line += "] ";
  line += level_name(level);
  line += " (";
  line += known ? base_name(file) : "<unknown>";
  line += ":";
  line += known ? detail::bare_function_name(where.function_name()) : "<unknown>";
  line += ":";
  line += std::to_string(known ? where.line() : 0);
  line += ") ";
  line += text;
  if (logger_ != nullptr) logger_->dispatch(line);
}

// ---------------------------------------------------------------------------------------------
// Registry

NoChannelError::~NoChannelError() = default;

Channel& Log::register_channel(const std::string& name, const std::string& emoji, int level) {
  auto channel = std::make_shared<Channel>(name, emoji, level);
  PraxoLogger& engine = PraxoLogger::shared();
  channel->logger_ = &engine;
  {
    Registry& r = registry();
    std::unique_lock lk(r.lock);
    auto it = std::find_if(r.channels.begin(), r.channels.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it == r.channels.end()) {
      r.channels.emplace_back(name, channel);
    } else {
      r.retired.push_back(std::move(it->second));
      it->second = channel;
    }
  }
  engine.apply_yaml_to_channel(*channel);
  if (name == "cli") {
    const std::string error = engine.take_yaml_parse_error();
    if (!error.empty()) {
      channel->warning("log_channels.yaml is malformed — falling back to code defaults: %s", error);
    }
    engine.file_logger().try_emit_startup_warning();
  }
  return *channel;
}

Channel& Log::get(std::string_view name) { return *share(name); }

std::shared_ptr<Channel> Log::share(std::string_view name) {
  if (auto channel = find_channel(name)) return channel;
  std::string available;
  for (const std::string& n : names()) {
    if (!available.empty()) available += ", ";
    available += "'" + n + "'";
  }
  throw NoChannelError("No logging channel named '" + std::string(name) + "'. Available: [" +
                       available + "]");
}

bool Log::contains(std::string_view name) { return find_channel(name) != nullptr; }

std::vector<std::string> Log::names() {
  Registry& r = registry();
  std::shared_lock lk(r.lock);
  std::vector<std::string> out;
  for (const auto& entry : r.channels) out.push_back(entry.first);
  return out;
}

bool Log::is_any_verbose() {
  Registry& r = registry();
  std::shared_lock lk(r.lock);
  return std::any_of(r.channels.begin(), r.channels.end(),
                     [](const auto& entry) { return entry.second->level() <= VERBOSE; });
}

// ---------------------------------------------------------------------------------------------
// Engine creation: double-checked, published only once fully initialised.

PraxoLogger& PraxoLogger::shared() {
  if (PraxoLogger* engine = g_engine.load(std::memory_order_acquire)) return *engine;
  std::lock_guard lk(g_engine_lock);
  if (PraxoLogger* engine = g_engine.load(std::memory_order_relaxed)) return *engine;
  auto* engine = new PraxoLogger();
  g_engine.store(engine, std::memory_order_release);
  return *engine;
}

}  // namespace praxo::core::log
