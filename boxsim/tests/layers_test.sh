#!/usr/bin/env bash
# The emulator's folders depend on each other one way only, each on those
# before it in this order:
#   base  journal  stubs  gateway  box  console  run
# A file may include headers of its own folder and of the folders before
# it; main.cc and boxsim.h, at the top, may include any.
#   layers_test.sh BOXSIM_DIR
set -euo pipefail
dir=$1
layers=(base journal stubs gateway box console run)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
for layer in "${layers[@]}"; do
  [ -d "$dir/$layer" ] || { echo "FAIL: no folder $layer/" >&2; exit 1; }
  own=$(rank "$layer")
  while IFS=: read -r file line; do
    used=$(sed -E 's|.*#include "boxsim/([a-z_]+)/.*|\1|' <<<"$line")
    r=$(rank "$used")
    if [ "$r" -lt 0 ] || [ "$r" -gt "$own" ]; then
      echo "FAIL: ${file#"$dir"/} ($layer) includes $used: ${line#*#include }" >&2
      bad=1
    fi
  done < <(grep -rH --include='*.h' --include='*.cc' '#include "boxsim/[a-z_]*/' "$dir/$layer" || true)
done
# Every source file of the library sits in one of the folders.
for f in "$dir"/*.cc "$dir"/*.h; do
  case $(basename "$f") in main.cc|boxsim.h) ;; *) echo "FAIL: ${f#"$dir"/} is in no folder" >&2; bad=1 ;; esac
done
[ "$bad" -eq 0 ] && echo "folders depend one way: ${layers[*]}"
exit "$bad"
