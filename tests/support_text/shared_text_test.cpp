// Read-only text that views a shared buffer: it keeps the buffer alive exactly as long as a text
// views it, and reads like the string it stands for.
#include "praxo_core/support/shared_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using praxo::support::SharedText;

TEST(SharedText, ViewsKeepTheirBufferAliveUntilTheLastIsGone) {
  std::weak_ptr<const std::string> watch;
  SharedText kept;
  {
    auto buffer = std::make_shared<const std::string>("@@ -1 +1 @@\n-a\n+b\n");
    watch = buffer;
    const SharedText first(buffer, std::string_view(*buffer).substr(12, 3));
    SharedText second(buffer, std::string_view(*buffer).substr(15));
    buffer.reset();
    kept = first;
    const SharedText moved = std::move(second);
    // A moved-from text no longer keeps the buffer, so it must not view it either.
    EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved, "+b\n");
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(kept, "-a\n");
  kept = SharedText("own");
  EXPECT_TRUE(watch.expired());
}

TEST(SharedText, OwnsACopyOfAStringAndReadsLikeIt) {
  SharedText text;
  {
    std::string source = "line one\nline two\n";
    text = source;
    source.assign(source.size(), 'x');
  }
  EXPECT_EQ(text, "line one\nline two\n");
  EXPECT_EQ(text, std::string("line one\nline two\n"));
  EXPECT_EQ(text, std::string_view("line one\nline two\n"));
  EXPECT_EQ(text, SharedText("line one\nline two\n"));
  EXPECT_NE(text, "line one\n");
  EXPECT_EQ(text.substr(5, 3), "one");
  EXPECT_EQ(text.find("two"), 14u);
  EXPECT_TRUE(text.starts_with("line"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ("File: " + std::string("a\n") + text, "File: a\nline one\nline two\n");
  EXPECT_EQ(text + "end", "line one\nline two\nend");
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), "line one\nline two\n");
  EXPECT_TRUE(SharedText("").empty());
  EXPECT_TRUE(SharedText().empty());
}

}  // namespace
