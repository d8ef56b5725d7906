// What one read of an outside service gave: the value read, or why it could not be read. A read
// that failed is not an empty one: the caller has to ask which it got before it may use the
// value, and asking a failed read for its value is a programming error.
//
//   support::Read<std::vector<Json>> replies = link.get_thread_replies(7, "41");
//   if (!replies.ok()) return leave_as_it_stands(replies.why());
//   for (const Json& r : replies.value()) ...
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace praxo::support {

template <class T>
class [[nodiscard]] Read {
 public:
  [[nodiscard]] static Read of(T value) { return Read(std::move(value), {}); }
  // `why` says what could not be read, for the caller's warning; never empty.
  [[nodiscard]] static Read failed(std::string why) {
    return Read(std::nullopt, why.empty() ? std::string("the read failed") : std::move(why));
  }

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  // Throws std::logic_error for a failed read.
  [[nodiscard]] const T& value() const& {
    if (!value_) throw std::logic_error("the value of a failed read was asked for: " + why_);
    return *value_;
  }
  [[nodiscard]] T&& value() && {
    if (!value_) throw std::logic_error("the value of a failed read was asked for: " + why_);
    return std::move(*value_);
  }
  // Empty for a read that succeeded.
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  Read(std::optional<T> value, std::string why) : value_(std::move(value)), why_(std::move(why)) {}
  std::optional<T> value_;
  std::string why_;
};

}  // namespace praxo::support
