// Read-only text that may be a view into a larger buffer shared by many owners (a diff file
// read once, whose records each view their own part of it). The buffer lives as long as any
// text viewing it; nothing here writes to it. Text built from a std::string owns its own copy,
// so `text = "..."` works as it does for a string. Nothing here throws but std::bad_alloc.
//
//   praxo::support::SharedText hunk(buffer_owner, std::string_view(data + 10, 42));
//   std::string copy = hunk.str();  // explicit: a copy is never made behind a caller's back
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace praxo::support {

class SharedText {
 public:
  using size_type = std::size_t;
  using const_iterator = std::string_view::const_iterator;
  using iterator = const_iterator;
  static constexpr size_type npos = std::string_view::npos;

  SharedText() = default;
  // A copy of its own (a moved-in string is not copied again).
  SharedText(std::string text) {  // NOLINT(google-explicit-constructor)
    if (text.empty()) return;
    auto owned = std::make_shared<const std::string>(std::move(text));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}
  // A view of `text`, which `owner` keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view text)
      : owner_(std::move(owner)), view_(text) {}
  SharedText(const SharedText&) = default;
  SharedText& operator=(const SharedText&) = default;
  // A moved-from text is empty: it must not view a buffer it no longer keeps alive.
  SharedText(SharedText&& other) noexcept
      : owner_(std::move(other.owner_)), view_(std::exchange(other.view_, {})) {}
  SharedText& operator=(SharedText&& other) noexcept {
    owner_ = std::move(other.owner_);
    view_ = std::exchange(other.view_, {});
    return *this;
  }
  ~SharedText() = default;

  operator std::string_view() const noexcept { return view_; }  // NOLINT
  [[nodiscard]] std::string_view view() const noexcept { return view_; }
  [[nodiscard]] std::string str() const { return std::string(view_); }

  [[nodiscard]] const char* data() const noexcept { return view_.data(); }
  [[nodiscard]] size_type size() const noexcept { return view_.size(); }
  [[nodiscard]] size_type length() const noexcept { return view_.size(); }
  [[nodiscard]] bool empty() const noexcept { return view_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return view_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return view_.end(); }
  [[nodiscard]] char front() const { return view_.front(); }
  [[nodiscard]] char back() const { return view_.back(); }
  [[nodiscard]] char operator[](size_type i) const { return view_[i]; }
  [[nodiscard]] std::string_view substr(size_type pos, size_type count = npos) const {
    return view_.substr(pos, count);
  }
  [[nodiscard]] size_type find(std::string_view s, size_type pos = 0) const noexcept {
    return view_.find(s, pos);
  }
  [[nodiscard]] size_type find(char c, size_type pos = 0) const noexcept {
    return view_.find(c, pos);
  }
  [[nodiscard]] size_type rfind(std::string_view s, size_type pos = npos) const noexcept {
    return view_.rfind(s, pos);
  }
  [[nodiscard]] size_type rfind(char c, size_type pos = npos) const noexcept {
    return view_.rfind(c, pos);
  }
  [[nodiscard]] bool starts_with(std::string_view s) const noexcept { return view_.starts_with(s); }
  [[nodiscard]] bool starts_with(char c) const noexcept { return view_.starts_with(c); }
  [[nodiscard]] bool ends_with(std::string_view s) const noexcept { return view_.ends_with(s); }
  [[nodiscard]] bool ends_with(char c) const noexcept { return view_.ends_with(c); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.view_ == b.view_;
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.view_ == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view_ == b; }

  friend std::string operator+(const std::string& a, const SharedText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    return std::move(out.append(a).append(b.view_));
  }
  friend std::string operator+(std::string&& a, const SharedText& b) {
    return std::move(a.append(b.view_));
  }
  friend std::string operator+(const SharedText& a, const std::string& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    return std::move(out.append(a.view_).append(b));
  }
  friend std::string operator+(const SharedText& a, const char* b) {
    return std::string(a.view_) + b;
  }

  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.view_;
  }
  // Test failure messages print it as the text it is, not as a list of characters.
  friend void PrintTo(const SharedText& text, std::ostream* out) {
    *out << '"' << text.view_ << '"';
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace praxo::support
