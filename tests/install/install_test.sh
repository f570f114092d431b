#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what is there, and
# builds and runs a small program against it.
#   install_test.sh cmake|pkg-config BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
mode=$1 build=$2 src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name 'libzozurid-sdk.so' | head -n 1)")
for f in bin/zozurid-notify share/man/man1/zozurid-notify.1 \
         "$libdir/libzozurid-sdk.so" "$libdir/pkgconfig/zozurid-sdk.pc" \
         "$libdir/cmake/zozurid-sdk/zozurid-sdk-config.cmake" \
         include/zozurid/sdk/gateway.h include/zozurid/sdk/clients.h \
         include/zozurid/common/end_device.pb.h include/zozurid/sys/package_manager.grpc.pb.h \
         include/zozurid/common/end_device.proto include/zozurid/localdevice/notification.proto; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# Nothing installed may point back into the build or source tree.
if grep -rlF -e "$build" -e "$src" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  echo "installed package files name the build tree" >&2
  exit 1
fi

case $mode in
cmake)
  cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE= >/dev/null
  cmake --build "$work/b" >/dev/null
  "$work/b/consumer"
  ;;
pkg-config)
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --variable=protodir zozurid-sdk)" -ef "$prefix/include/zozurid" ] ||
    { echo "protodir: $(pkg-config --variable=protodir zozurid-sdk)" >&2; exit 1; }
  # shellcheck disable=SC2046
  c++ -o "$work/consumer" "$src/main.cc" $(pkg-config --cflags --libs zozurid-sdk) \
    -Wl,-rpath,"$prefix/$libdir"
  "$work/consumer"
  ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
