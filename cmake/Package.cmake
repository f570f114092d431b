# Debian packages, one per install component (see cmake/Install.cmake),
# made by CPack's DEB generator:
#
#   cpack --config <build>/CPackConfig.cmake -B <outdir>
#
# (scripts/package does that). Binaries are stripped. Each package's
# Depends comes from dpkg-shlibdeps over the shared objects its files link
# to, plus the relations between our own packages written below.
# packaging/ holds the texts the packages carry: copyright and changelog,
# and in packaging/<package>/ control files and lintian overrides (each
# with its reason).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zozurid)
set(CPACK_PACKAGE_VENDOR "Zozurid")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZOZURID_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZOZURID_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOZURID_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE zozurid)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zozurid.example/")

set(version_dep "(= ${PROJECT_VERSION})")
set(sdk_package ${ZOZURID_PACKAGE_sdk})

set(CPACK_DEBIAN_NOTIFY_PACKAGE_NAME ${ZOZURID_PACKAGE_notify})
set(CPACK_DEBIAN_NOTIFY_PACKAGE_SECTION net)
set(CPACK_COMPONENT_NOTIFY_DESCRIPTION
"send a push notification to the end devices of a Zozurid box user
zozurid-notify runs on a Zozurid box beside the application that calls it.
It reads one JSON request from standard input, asks the box's API gateway
for the user's end devices and notifies the chosen ones through their
device APIs, then writes a JSON summary to standard output.")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME ${sdk_package})
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libs)
# The shlibs file (for packages that link the library) and the ldconfig
# trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_SDK_PACKAGE_CONTROL_EXTRA ${ZOZURID_PACKAGING_DIR}/${sdk_package}/triggers)
set(CPACK_COMPONENT_SDK_DESCRIPTION
"Zozurid platform client kit (shared library)
The client kit that applications of a Zozurid box use to reach the box's
API gateway with the application's credentials, with a client for each of
its services, and to obtain device API tokens. The library carries the
generated code of every platform schema and registers each schema file
when it is loaded.")

set(CPACK_DEBIAN_SDK-DEV_PACKAGE_NAME ${ZOZURID_PACKAGE_sdk-dev})
set(CPACK_DEBIAN_SDK-DEV_PACKAGE_SECTION libdevel)
# The CMake package config and zozurid-sdk.pc bring in gRPC, Protocol
# Buffers and Abseil.
set(CPACK_DEBIAN_SDK-DEV_PACKAGE_DEPENDS
  "${sdk_package} ${version_dep}, libgrpc++-dev, libprotobuf-dev, libabsl-dev, protobuf-compiler-grpc")
# The generated *_mock.grpc.pb.h headers, for an application's own tests,
# need Google Mock.
set(CPACK_DEBIAN_SDK-DEV_PACKAGE_SUGGESTS "libgmock-dev")
set(CPACK_COMPONENT_SDK-DEV_DESCRIPTION
"Zozurid platform client kit (development files)
Headers of the Zozurid platform client kit and the code generated from the
platform's schema files, the schema files themselves, the unversioned
library link, a CMake package configuration (find_package(zozurid-sdk),
target zozurid::sdk) and a pkg-config file (zozurid-sdk).")

set(CPACK_DEBIAN_BOXSIM_PACKAGE_NAME ${ZOZURID_PACKAGE_boxsim})
set(CPACK_DEBIAN_BOXSIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_BOXSIM_DESCRIPTION
"emulated Zozurid box for developing box applications
zozurid-boxsim runs an emulated Zozurid box on a development machine: the
API gateway with the users and end devices of a registry file and a device
API per device, under a throwaway box CA, in a private /vuzuzi that only
the emulator and the application under test see.")

set(CPACK_DEBIAN_BOXSIM-DEV_PACKAGE_NAME ${ZOZURID_PACKAGE_boxsim-dev})
set(CPACK_DEBIAN_BOXSIM-DEV_PACKAGE_SECTION libdevel)
# The header needs Abseil's and Protocol Buffers' headers; the archive links
# them and cpp-httplib; the library starts the emulator of the same version.
set(CPACK_DEBIAN_BOXSIM-DEV_PACKAGE_DEPENDS
  "${ZOZURID_PACKAGE_boxsim} ${version_dep}, libprotobuf-dev, libabsl-dev, libcpp-httplib-dev, pkg-config")
# testing_gtest.h, GoogleTest's reading of the results, needs GoogleTest.
set(CPACK_DEBIAN_BOXSIM-DEV_PACKAGE_SUGGESTS "libgtest-dev")
set(CPACK_COMPONENT_BOXSIM-DEV_DESCRIPTION
"test library of the emulated Zozurid box (development files)
A static C++ library for the test suites of box applications: each test
opens a fresh box in the emulator zozurid-boxsim, adds stubs for gateway
methods, reads the journal of calls as Protocol Buffers messages and
verifies the calls, with failures as absl::Status. It starts an emulator
when none is around. CMake package find_package(zozurid-boxsim) with the
target zozurid::boxsim_testing, and the pkg-config file
zozurid-boxsim-testing.")

include(CPack)
