#!/usr/bin/env bash
# Packages a build tree as scripts/package does, checks the packages,
# extracts them into a temporary prefix, builds examples/ against that
# prefix alone (with CMake, and one example with pkg-config) and runs them,
# and the example test suites, with the emulator from the prefix.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

mapfile -t debs < <(BUILD_DIR=$build "$src/scripts/package" "$work/dist")
[ ${#debs[@]} -eq 5 ] || fail "want 5 packages, got: ${debs[*]}"

field() { dpkg-deb -f "$1" "$2"; }
major=$(sed -n 's/^project(.* VERSION \([0-9]*\)\..*/\1/p' "$src/CMakeLists.txt")
declare -A deb
for f in "${debs[@]}"; do deb[$(field "$f" Package)]=$f; done
for p in zozurid-notify "libzozurid-sdk$major" libzozurid-sdk-dev zozurid-boxsim zozurid-boxsim-dev; do
  [ -n "${deb[$p]:-}" ] || fail "no package $p among ${!deb[*]}"
done

# Depends: the shared libraries the files link to, and our own relations.
version=$(field "${deb[zozurid-notify]}" Version)
# The two programs carry gRPC, Protocol Buffers and Abseil themselves when
# they are linked so (ZOZURID_STATIC_GRPC, the default), and then depend on
# none of their packages.
wants=("zozurid-notify:libc6" "zozurid-notify:libssl3" "zozurid-boxsim:libssl3"
       "zozurid-boxsim:libcpp-httplib" "libzozurid-sdk$major:libprotobuf"
       "libzozurid-sdk-dev:libzozurid-sdk$major (= $version)"
       "zozurid-boxsim-dev:zozurid-boxsim (= $version)" "zozurid-boxsim-dev:libcpp-httplib-dev"
       "zozurid-boxsim-dev:libprotobuf-dev" "zozurid-boxsim-dev:libabsl-dev")
static=0
grep -qx 'ZOZURID_STATIC_GRPC:BOOL=ON' "$build/CMakeCache.txt" && static=1
[ $static = 1 ] || wants+=("zozurid-notify:libgrpc++" "zozurid-boxsim:libgrpc++")
for want in "${wants[@]}"; do
  field "${deb[${want%%:*}]}" Depends | grep -qF -- "${want#*:}" ||
    fail "${want%%:*} does not depend on ${want#*:}: $(field "${deb[${want%%:*}]}" Depends)"
done
if [ $static = 1 ]; then
  for p in zozurid-notify zozurid-boxsim; do
    if field "${deb[$p]}" Depends | grep -qE 'libgrpc|libprotobuf|libabsl'; then
      fail "$p is linked with gRPC, Protocol Buffers and Abseil statically but depends on them: $(field "${deb[$p]}" Depends)"
    fi
  done
fi

root=$work/root
for f in "${debs[@]}"; do
  if dpkg-deb -c "$f" | grep -E ' \./(usr/local|opt|tmp)(/|$)'; then fail "$f installs outside /usr"; fi
  dpkg-deb -x "$f" "$root"
done
for bin in "$root/usr/bin/zozurid-notify" "$root/usr/bin/zozurid-boxsim" "$root"/usr/lib/*/libzozurid-sdk.so.* "$root"/usr/lib/libzozurid-sdk.so.*; do
  [ -e "$bin" ] || continue
  if readelf -S "$bin" | grep -qE '\.(debug_info|symtab)'; then fail "$bin is not stripped"; fi
done
for page in zozurid-notify zozurid-boxsim; do
  MANPATH=$root/usr/share/man man -w "$page" >/dev/null || fail "no manual page $page"
done

# examples/ against the extracted kit only.
cmake -S "$src/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$work/examples" >/dev/null
# scripts/setup installs what the example test suite needs: it must be there.
for suite in greeting-test transfer-test; do
  [ -x "$work/examples/$suite" ] ||
    fail "examples: $suite not built (GoogleTest or the test library missing)"
done
pc=$(dirname "$(find "$root" -name zozurid-sdk.pc)")
export PKG_CONFIG_PATH=$pc
# CXXFLAGS and LDFLAGS as CMake reads them (a sanitizer build of the kit
# needs consumers built with the same sanitizers).
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 ${CXXFLAGS:-} -o "$work/list-devices-pc" "$src/examples/list_devices.cc" \
  $(pkg-config --cflags --libs zozurid-sdk) $(pkg-config --variable=rpath zozurid-sdk) ${LDFLAGS:-}
# The example suite built with the test library's pkg-config file.
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 ${CXXFLAGS:-} -o "$work/greeting-test-pc" "$src/examples/greeting.cc" \
  "$src/examples/greeting_test.cc" $(pkg-config --cflags --libs zozurid-sdk zozurid-boxsim-testing) \
  -lgtest_main -lgtest $(pkg-config --variable=rpath zozurid-sdk) ${LDFLAGS:-}

boxsim=$root/usr/bin/zozurid-boxsim
registry=$src/examples/registry.json
"$src/examples/run-all" "$work/examples" "$boxsim"
# The same example built through pkg-config.
programs=("$work/list-devices-pc")
for program in "${programs[@]}"; do
  "$boxsim" --quiet --registry "$registry" -- "$program" alice alice-phone >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; fail "$program failed"; }
  grep -q "notified alice-phone" "$work/out" || { cat "$work/out" >&2; fail "$program: no notification"; }
done
env -u ZOZURID_BOXSIM_CONSOLE ZOZURID_BOXSIM="$boxsim" "$work/greeting-test-pc" >"$work/out" 2>&1 ||
  { cat "$work/out" >&2; fail "greeting-test built with pkg-config failed"; }
