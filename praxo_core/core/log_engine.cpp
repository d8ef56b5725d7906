// The logger engine's work after creation: the two sinks, the level file and the switch of the
// library loggers. Its creation and the process-wide instance live in log.cpp.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "praxo_core/core/log.hpp"
#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/logging.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"
#include "praxo_core/support/utf8.hpp"
#include "praxo_core/support/yaml.hpp"

namespace praxo::core::log {

namespace support = praxo::support;
namespace fs = std::filesystem;

namespace {

// The level file knows five words; it has none for silencing a channel.
std::optional<int> file_level_word(std::string_view word) {
  static const std::pair<std::string_view, int> kWords[] = {{"verbose", VERBOSE},
                                                            {"debug", DEBUG},
                                                            {"info", INFO},
                                                            {"warning", WARNING},
                                                            {"error", ERROR}};
  for (const auto& [w, level] : kWords) {
    if (w == word) return level;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// HOME when set, else the account's home directory.
fs::path home_dir() {
  if (auto home = support::env_nonempty("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace detail

PraxoLogger::PraxoLogger() : file_logger_(std::make_unique<FileLogger>()) { load_yaml_config(); }

PraxoLogger::~PraxoLogger() = default;

void PraxoLogger::setup(Hook on_log) {
  proxy_hook_.store(on_log ? std::make_shared<const Hook>(std::move(on_log)) : nullptr);
}

void PraxoLogger::dispatch(const std::string& line) {
  // Error texts quote what servers answered, and a server may quote the credentials it got.
  const std::string message = support::without_remembered_secrets(line);
  if (const std::shared_ptr<const Hook> hook = proxy_hook_.load()) (*hook)(message);
  file_logger_->write(message);
}

fs::path PraxoLogger::get_config_path() {
  return detail::home_dir() / ".config" / "praxo" / "log_channels.yaml";
}

void PraxoLogger::load_yaml_config() {
  const fs::path path = get_config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;  // a dangling link counts as no file
  try {
    const std::string text = support::read_file(path);
    // The YAML reader passes stray bytes through; a file that is not UTF-8 text is unusable
    // and must be reported like any other unreadable level file.
    if (!support::utf8::is_valid(text)) {
      throw std::runtime_error("the file is not valid UTF-8 text");
    }
    const support::Json value = support::load_yaml(text);
    std::map<std::string, std::string> levels;
    if (support::truthy(value)) {
      if (!value.is_object()) {
        throw std::runtime_error("the top level is a " + support::type_name(value) +
                                 ", not a mapping");
      }
      for (const auto& [key, level] : value.items()) levels[key] = support::str_of(level);
    }
    yaml_config_ = std::move(levels);
  } catch (const std::exception& e) {
    yaml_config_.clear();
    std::lock_guard lk(error_lock_);
    yaml_parse_error_ = e.what();
  }
}

std::string PraxoLogger::yaml_parse_error() const {
  std::lock_guard lk(error_lock_);
  return yaml_parse_error_;
}

std::string PraxoLogger::take_yaml_parse_error() {
  std::lock_guard lk(error_lock_);
  return std::exchange(yaml_parse_error_, std::string());
}

void PraxoLogger::apply_yaml_to_channel(Channel& channel) const {
  const auto it = yaml_config_.find(channel.name());
  if (it == yaml_config_.end()) return;
  const std::string word = support::ascii_lower(it->second);
  if (word.empty()) return;
  // A non-empty environment variable decides alone, even when it holds no level word.
  if (support::env_nonempty(channel.env_var())) return;
  if (const auto level = file_level_word(word)) channel.set_level(*level);
}

void PraxoLogger::update_third_party_loggers(bool verbose_active) const {
  const int target = verbose_active ? DEBUG : WARNING;
  for (std::string_view name : THIRD_PARTY_LOGGERS) support::logger(name).set_level(target);
}

}  // namespace praxo::core::log
