#!/bin/bash
# Builds the small realistic diffs in cases/ with git 2.39.5 (and diff(1) for the plain one) in a
# scratch repository. Run once by hand; the files it made are committed and the tests only read
# them. Expected numbers: make_expected.sh cases > cases.tsv.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/cases
# A fresh scratch repository, entered.
new_repo() {
  repo=$(mktemp -d)
  cd "$repo"
  git init -q .
  git config user.email dev@example.invalid
  git config user.name dev
  git config core.quotePath true
}
new_repo
commit() { git add -A && git commit -qm "$1"; }
GD() { git diff --no-color --no-ext-diff -M "$@"; }

seq 1 60 | sed 's/^/line /' > several.txt
printf 'int main() {\n  int i = 0;\n  -- i;\n  return i;\n}\n' > counter.c
printf -- '-- a comment\nSELECT 1;\n-- another\n' > query.sql
printf 'doomed\nfile\n' > doomed.txt
printf 'keep me\n' > moved.txt
printf 'alpha\nbeta\ngamma\ndelta\n' > renamed_src.py
printf 'binary\0old\1\2\3' > logo.png
printf '#!/bin/sh\necho hi\n' > run.sh
printf 'a\nb\n' > modeedit.sh
printf 'spaced\n' > 'sp ace.txt'
printf 'tabbed\n' > "$(printf 'tab\tname.txt')"
printf 'quoted\n' > 'quo"te.txt'
printf 'accent\n' > 'caf'$'\xc3\xa9''.md'
printf 'one\r\ntwo\r\nthree\r\n' > crlf.txt
printf 'no newline' > noeol.txt
commit base

# several hunks
sed -i -e 's/^line 3$/line three/' -e 's/^line 30$/line thirty/' -e '/^line 55$/a inserted' several.txt
GD > "$out/several-hunks.diff"; commit hunks

# new, deleted, new empty
printf 'fresh\nfile\n' > fresh.go
: > empty.txt
git rm -q doomed.txt
git add -A
GD --cached > "$out/new-deleted-empty.diff"; commit newdel

# renames: pure and with edits
git mv moved.txt moved_to.txt
git mv renamed_src.py renamed_dst.py
printf 'alpha\nBETA\ngamma\ndelta\n' > renamed_dst.py
git add -A
GD --cached > "$out/renames.diff"; commit renames

# binary: modified, new; then the same as a binary patch
printf 'binary\0new\4\5\6' > logo.png
printf '\0\1\2' > icon.bin
git add -A
GD --cached > "$out/binary.diff"
GD --cached --binary > "$out/binary-patch.diff"; commit binary

# mode changes: only the mode, and mode plus an edit
chmod +x run.sh modeedit.sh
printf 'a\nB\n' > modeedit.sh
git add -A
GD --cached > "$out/mode-change.diff"; commit modes

# quoted paths: a blank (unquoted), a tab and a quote (quoted), non-ASCII (octal), a move to a
# quoted name
printf 'spaced!\n' > 'sp ace.txt'
printf 'tabbed!\n' > "$(printf 'tab\tname.txt')"
printf 'quoted!\n' > 'quo"te.txt'
git mv 'caf'$'\xc3\xa9''.md' 'r'$'\xc3\xa9''sum'$'\xc3\xa9''.md'
git add -A
GD --cached > "$out/quoted-paths.diff"; commit quoted

# content lines that begin with "++" and "--"
printf 'int main() {\n  int i = 0;\n  ++i;\n  ++i;\n  return i;\n}\n' > counter.c
printf -- 'SELECT 1;\n-- replaced\n--\n' > query.sql
git add -A
GD --cached > "$out/plusplus-minusminus.diff"; commit plusplus

# CR LF content and a missing final line break
printf 'one\r\nTWO\r\nthree\r\n' > crlf.txt
printf 'no newline, changed' > noeol.txt
git add -A
GD --cached > "$out/crlf-no-newline.diff"; commit crlf

# without the a/ and b/ prefixes
printf 'line 1 changed\n' >> several.txt
printf 'new\n' > noprefix_new.rb
git rm -q counter.c
git add -A
GD --cached --no-prefix > "$out/noprefix.diff"; commit noprefix

# a plain unified diff of two folders, no git headers
mkdir -p /tmp/plain.$$/a /tmp/plain.$$/b
printf 'x\ny\nz\n' > /tmp/plain.$$/a/one.txt
printf 'x\nY\nz\nw\n' > /tmp/plain.$$/b/one.txt
printf 'p\nq\n' > /tmp/plain.$$/a/two.c
printf 'q\n' > /tmp/plain.$$/b/two.c
(cd /tmp/plain.$$ && diff -ru a b > "$out/plain-unified.diff" || true)
rm -rf /tmp/plain.$$ "$repo"

# --- How names are read: prefixes, blanks, renames and copies, mail text after the hunks ---
new_repo
mkdir -p a/src b
printf 'print(1)\n' > a/src/x.py
printf 'v = 1\n' > b/lib.py
printf 'keep\n' > ' lead.txt'
printf 'keep\n' > 'trail.txt '
printf 'move me\n' > 'mover.txt'
seq 1 20 | sed 's/^/copy line /' > original.c
printf 'one\ntwo\n' > two-lines.md
commit base

# --no-prefix in a tree whose top-level folders are named a/ and b/: the names are the paths
printf 'print(2)\n' > a/src/x.py
printf 'v = 2\n' > b/lib.py
GD --no-prefix > "$out/toplevel-ab-noprefix.diff"
# the same changes with the sides swapped, with mnemonic prefixes, with a chosen pair
GD -R > "$out/prefix-reversed.diff"
git -c diff.mnemonicPrefix=true diff --no-color --no-ext-diff -M > "$out/prefix-mnemonic.diff"
GD --src-prefix=left/ --dst-prefix=right/ > "$out/prefix-custom.diff"
commit prefixes

# names beginning or ending with a blank, a move to such a name, a copy
printf 'changed\n' > ' lead.txt'
printf 'changed\n' > 'trail.txt '
git mv mover.txt ' moved '
cp original.c copied.c
printf 'extra\n' >> copied.c
git add -A
GD --cached -C --find-copies-harder > "$out/blank-names-copies.diff"; commit blanks

# format-patch mail: a signature after the last hunk, then the next patch's message
printf 'one\nTWO\n' > two-lines.md
commit 'first change'
printf 'ONE\nTWO\n' > two-lines.md
commit 'second change'
git format-patch --stdout HEAD~2 > "$out/format-patch-mbox.diff"

# a file whose bytes are Latin-1, beside a UTF-8 one (not in the table: git counts its lines,
# the reader leaves it out like a binary file)
printf 'caf\xe9\n' > latin1.txt
printf 'caf\xc3\xa9\n' > utf8.txt
commit latin
printf 'th\xe9\n' > latin1.txt
printf 'th\xc3\xa9\n' > utf8.txt
GD > "$out/latin1-file.patch"

# diff(1) of two folders named old and new
mkdir -p old/pkg new/pkg
printf 'a\nb\n' > old/pkg/m.go
printf 'a\nB\n' > new/pkg/m.go
(diff -ru old new > "$out/plain-old-new.diff" || true)
rm -rf "$repo"
