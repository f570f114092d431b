#!/usr/bin/env bash
# Installs the build into a prefix and checks what is there, or builds and
# runs a small program against such an installation.
#   install_test.sh install BUILD_DIR PREFIX
#   install_test.sh cmake|pkg-config CONSUMER_SOURCE_DIR PREFIX
set -euo pipefail
mode=$1 dir=$2 prefix=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir() { (cd "$prefix" && dirname "$(find . -name 'libzozurid-sdk.so' | head -n 1)"); }

case $mode in
install)
  rm -rf "$prefix"
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  libdir=$(libdir)
  for f in bin/zozurid-notify share/man/man1/zozurid-notify.1.gz \
           bin/zozurid-boxsim share/man/man1/zozurid-boxsim.1.gz \
           share/zozurid-boxsim/sample-registry.json \
           "$libdir/libzozurid-sdk.so" "$libdir/pkgconfig/zozurid-sdk.pc" \
           "$libdir/cmake/zozurid-sdk/zozurid-sdk-config.cmake" \
           include/zozurid/sdk/gateway.h include/zozurid/sdk/clients.h \
           include/zozurid/common/end_device.pb.h include/zozurid/sys/package_manager.grpc.pb.h \
           include/zozurid/common/end_device.proto include/zozurid/localdevice/notification.proto \
           include/zozurid/sdk/error_details.h include/zozurid/google/rpc/status.pb.h \
           include/zozurid/google/rpc/error_details.proto; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
  done
  # The package files must not point back into the build or source tree.
  if grep -rlF -e "$dir" -e "$(cd "$(dirname "$0")/../.." && pwd)" \
       "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
    echo "installed package files name the build or source tree" >&2
    exit 1
  fi
  ;;
cmake)
  cmake -S "$dir" -B "$work/b" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE= >/dev/null
  cmake --build "$work/b" >/dev/null
  "$work/b/consumer"
  ;;
pkg-config)
  libdir=$(libdir)
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --variable=protodir zozurid-sdk)" -ef "$prefix/include/zozurid" ] ||
    { echo "protodir: $(pkg-config --variable=protodir zozurid-sdk)" >&2; exit 1; }
  # shellcheck disable=SC2046
  # CXXFLAGS and LDFLAGS, as CMake reads them too (a sanitizer build of the
  # kit needs consumers built with the same sanitizers).
  # shellcheck disable=SC2046,SC2086
  c++ ${CXXFLAGS:-} -o "$work/consumer" "$dir/main.cc" $(pkg-config --cflags --libs zozurid-sdk) \
    ${LDFLAGS:-} -Wl,-rpath,"$prefix/$libdir"
  "$work/consumer"
  ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
