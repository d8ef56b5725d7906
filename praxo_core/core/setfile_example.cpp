#include "praxo_core/core/setfile.hpp"

namespace praxo::core::setfile {

const std::string DEFAULT_PRAXO_YML =
    R"YML(# .praxo.yml: project configuration for the AI code reviewer
# The version is required.
version: "1"

# Pin the repository's main language for reviewer priming (optional). When set it wins over the
# language inferred from the diff. Examples: python, swift, go, ruby.
# language: python

ai:
  # Default: DeepSeek-V4-Pro on OpenRouter.
  provider: openrouter
  model: deepseek/deepseek-v4-pro
  api_key_env: OPENROUTER_API_KEY
  # To use Anthropic instead:
  # provider: anthropic
  # model: claude-sonnet-4-5-20250929
  # api_key_env: ANTHROPIC_API_KEY

review:
  max_diff_lines: 2000
  min_confidence: 70
  # An explicit time-out (seconds per reviewer agent) overrides the per-surface defaults below.
  # agent_timeout_seconds: 90
  # 1 runs the reviewers one after another: the safe default. Raise it only when your provider
  # account has a high rate limit.
  max_parallel_agents: 1
  ignore_patterns:
    - "*.md"
    - "*.lock"
    - "package-lock.json"
    - "*.min.js"
  # Per-surface agent time-outs in seconds (these are the built-in values):
  # venues:
  #   /praxo-local: 1200
  #   ci: 600
  #   cli: 600

features:
  # Keeping comment threads across commits is experimental.
  preserve_comment_threads: false
  # List the reviewed files in the summary comment.
  show_reviewed_files: true

rating:
  # Each weight is the penalty per finding of that severity; info findings do not affect the
  # score. The floor is the lowest possible score.
  weights:
    high: 1.5
    medium: 0.3
    low: 0.05
    info: 0.0
  floor: 1.0

output:
  # "per-issue" posts one inline comment per finding (the default); "summary" posts one grouped
  # comment per file.
  comment_style: per-issue

sieve:
  # Noise filters to switch off, for example "swift-di" or "linter-suppression".
  disable: []
  low_confidence_threshold: 0.5

# Intent-drift gate, off by default. When set, `praxo review` exits with status 1 when the drift
# score (0.0 aligned, 1.0 fully contradicting the declared intent) exceeds the threshold, which
# fails the CI job. A review that cannot be assessed (no acceptance criteria in the pull
# request's description, which comes from --description FILE or, with --post, from the
# platform) is reported as "not assessable" and never fails it.
# signals:
#   drift:
#     gate:
#       max_drift_score: 0.5
)YML";

}  // namespace praxo::core::setfile
