// One inline post with the single eviction and retry at a platform's comment limit, and the
// position resolvers.
#include "praxo_core/comments/poster.hpp"
#include "praxo_core/comments/poster_detail.hpp"

namespace praxo::comments::poster {

namespace {

namespace hl = praxo::core::hostlink;

// Posts once; at the comment limit, with the run's eviction not yet spent, deletes the system's
// resolved threads and, when any went, posts once more.
template <class Post>
std::optional<std::string> post_or_evict(hl::Hostlink& adapter, int64_t pr_num,
                                         bool& eviction_spent, const Post& post) {
  if (auto id = post()) return id;
  hl::CommentLimitEvictor* limit = adapter.comment_limit();
  if (limit == nullptr || !limit->comment_limit_reached || eviction_spent) return std::nullopt;
  eviction_spent = true;
  const int64_t evicted = limit->evict_resolved_praxo_comments(pr_num);
  if (evicted == 0) return std::nullopt;
  result_log().info("[praxo] 🗑️ Evicted %d resolved Praxo comment(s) to free up space",
                    evicted);
  limit->comment_limit_reached = false;
  return post();
}

}  // namespace

std::optional<std::string> Poster::post_with_params_or_evict_and_retry(
    int64_t pr_num, const Json& api_params, const std::string& body, bool& eviction_spent,
    int64_t replacement_line_count) {
  return post_or_evict(adapter_, pr_num, eviction_spent, [&] {
    return adapter_.post_review_comment_with_params(pr_num, api_params, body,
                                                    replacement_line_count);
  });
}

std::optional<std::string> Poster::post_or_evict_and_retry(int64_t pr_num,
                                                           const hl::DiffPosition& position,
                                                           const std::string& body,
                                                           bool& eviction_spent,
                                                           int64_t replacement_line_count) {
  return post_or_evict(adapter_, pr_num, eviction_spent, [&] {
    return adapter_.post_review_comment(pr_num, position, body, replacement_line_count);
  });
}

hl::DiffPosition gitlab_position_resolver(hl::Hostlink& /*adapter*/, const std::string& file_path,
                                          int64_t line_number, const std::string& diff_content) {
  const auto [line_code, new_line, old_line] =
      hl::compute_gitlab_line_code(file_path, diff_content, line_number);
  hl::DiffPosition position;
  position.file_path = file_path;
  position.line_number = new_line;
  position.side = "RIGHT";
  position.line_code = line_code;
  position.new_line = new_line;
  if (old_line > 0) position.old_line = old_line;
  return position;
}

const std::map<std::string, PositionResolver, std::less<>>& position_resolvers() {
  static const std::map<std::string, PositionResolver, std::less<>> resolvers{
      {"gitlab", &gitlab_position_resolver}};
  return resolvers;
}

hl::DiffPosition Poster::resolve_position(const std::string& file_path, int64_t line_number,
                                          const std::string& diff_content) {
  const auto& resolvers = position_resolvers();
  if (auto it = resolvers.find(platform_str_); it != resolvers.end()) {
    return it->second(adapter_, file_path, line_number, diff_content);
  }
  return adapter_.resolve_position(file_path, line_number, diff_content);
}

}  // namespace praxo::comments::poster
