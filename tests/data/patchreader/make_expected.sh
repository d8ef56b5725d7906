#!/bin/sh
# Regenerates git_numstat.tsv from the real diffs of tests/data/fixtures with git's own patch reader.
# Run once by hand (git 2.39.5 made the committed file); the tests only read the result.
#   tests/data/patchreader/make_expected.sh tests/data/fixtures/diffs > tests/data/patchreader/git_numstat.tsv
set -eu
dir=$(cd "$1" && pwd)
# Outside any repository: inside one, git apply only reports paths under the current folder.
cd "$(mktemp -d)"
printf '# fixture\tadditions\tdeletions\tchange_type\tpath\n'
for f in "$dir"/*.diff; do
  name=$(basename "$f")
  # Diffs made without the a/ and b/ prefixes name their files as they are.
  p=-p1
  case "$name" in *noprefix*) p=-p0 ;; esac
  summary=$(git apply $p --summary -z "$f")
  git apply $p --numstat -z "$f" | tr '\0' '\n' | while IFS="$(printf '\t')" read -r add del path; do
    [ -n "$add" ] || continue
    kind=modified
    if printf '%s\n' "$summary" | grep -qxF " create mode 100644 $path" ||
       printf '%s\n' "$summary" | grep -qxF " create mode 100755 $path"; then kind=added; fi
    if printf '%s\n' "$summary" | grep -qxF " delete mode 100644 $path" ||
       printf '%s\n' "$summary" | grep -qxF " delete mode 100755 $path"; then kind=deleted; fi
    if [ "$add" = "-" ]; then kind=binary; add=0; del=0; fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$add" "$del" "$kind" "$path"
  done
done
