#!/usr/bin/env bash
# The links of the Markdown pages: first scripts/check-links itself, on a
# small tree of pages with one link per case, then every relative link and
# anchor of the repository's pages.
#   links_test.sh SOURCE_DIR
set -euo pipefail
src=$1
check=$src/scripts/check-links
fail() { echo "FAIL: $*" >&2; exit 1; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/doc/sub" "$tree/build/x"
cat >"$tree/doc/sub/target.md" <<'EOF'
# The console's API: routes, `GET` and more!

## Twice
## Twice

Setext heading
--------------

```sh
# Not a heading
```
<a id="by-hand"></a>
EOF
touch "$tree/build/x/CMakeCache.txt"
echo '[in a build tree](nowhere.md)' >"$tree/build/x/notes.md"

# One page per case: its text, then "ok" or the line and the target that
# must be reported as broken.
cases=(
  $'[a heading](sub/target.md#the-consoles-api-routes-get-and-more)|ok'
  $'[the second](sub/target.md#twice-1)|ok'
  $'[no third](sub/target.md#twice-2)|1 sub/target.md#twice-2'
  $'[setext](sub/target.md#setext-heading)|ok'
  $'[HTML id](sub/target.md#by-hand)|ok'
  $'[in a fence](sub/target.md#not-a-heading)|1 sub/target.md#not-a-heading'
  $'[upper case](sub/target.md#Twice)|1 sub/target.md#Twice'
  $'[a folder](sub/) and ![an image](sub/target.md "title")|ok'
  $'text\n\n[no file](sub/missing.md)|3 sub/missing.md'
  $'# Here\n[this page](#here) [not here](#there)|2 #there'
  $'[from the root](/doc/sub/target.md#twice) [up](../doc/sub/)|ok'
  $'[out of the tree](../../../../../../../../etc/passwd)|1 ../../../../../../../../etc/passwd'
  $'[a link\nover lines](gone.md)|1 gone.md'
  $'`[code](gone.md)` and\n```\n[fenced](gone.md)\n```\n[web](https://example.invalid/gone.md)|ok'
  $'[ref][r] and [other][missing]\n\n[r]: sub/target.md#twice|1 [missing]'
  $'[bad ref][r]\n\n[r]: sub/gone.md|3 sub/gone.md'
  $'<a href="sub/gone.md">html</a>|1 sub/gone.md'
)
for c in "${cases[@]}"; do
  page=${c%|*} want=${c##*|}
  printf '%s\n' "$page" >"$tree/doc/case.md"
  status=0
  out=$("$check" "$tree" 2>&1) || status=$?
  if [ "$want" = ok ]; then
    [ "$status" -eq 0 ] && [ -z "$out" ] || fail "check-links refused a good link in: $page
$out"
  else
    line=${want%% *} target=${want#* }
    [ "$status" -eq 1 ] || fail "check-links exited $status for: $page"
    [ "$(wc -l <<<"$out")" -eq 1 ] || fail "check-links reported more than the broken link of: $page
$out"
    [[ "$out" == "doc/case.md:$line: broken link $target: "* ]] ||
      fail "check-links did not name doc/case.md:$line and $target for: $page
$out"
  fi
done
"$check" "$tree" extra >/dev/null 2>&1 && fail "check-links took two folders"

"$check" "$src" || fail "broken links in the Markdown pages (above)"
echo "every link holds"
