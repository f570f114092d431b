# What `cmake --install` puts into the prefix, by install component (the
# components are the Debian packages that cmake/Package.cmake makes):
#
#   notify    bin/zozurid-notify                     the command (its rule is with the command)
#             share/man/man1/zozurid-notify.1.gz     its manual page
#   sdk       lib/libzozurid-sdk.so.0 (.so.0.1.0)    the client kit with the code of every schema
#   sdk-dev   lib/libzozurid-sdk.so                  the link that the linker finds
#             include/zozurid/sdk/**.h               the kit's headers    #include "zozurid/sdk/gateway.h"
#             include/zozurid/**/*.pb.h              generated headers    #include "common/end_device.pb.h"
#             include/zozurid/**/*.proto             the schema files, for protoc -I <prefix>/include/zozurid
#             lib/cmake/zozurid-sdk/                 find_package(zozurid-sdk): target zozurid::sdk
#             lib/pkgconfig/zozurid-sdk.pc           pkg-config zozurid-sdk
#   boxsim    bin/zozurid-boxsim                     the box emulator (its rule is with the emulator)
#             share/man/man1/zozurid-boxsim.1.gz     its manual page
#             share/zozurid-boxsim/*.json            its sample registries
#   boxsim-dev lib/libzozurid-boxsim-testing.a        the emulator's test library (boxsim/testing/)
#             include/zozurid/boxsim/testing.h       #include "zozurid/boxsim/testing.h"
#             lib/cmake/zozurid-boxsim/              find_package(zozurid-boxsim): target zozurid::boxsim_testing
#             lib/pkgconfig/zozurid-boxsim-testing.pc   pkg-config zozurid-boxsim-testing
#
# and for each package share/doc/<package>/{copyright,changelog.gz} and the
# lintian overrides that it needs, if any.
# The binaries are installed as built; `cmake --install --strip` and the
# packages drop their debug information.
#
# The kit is installed as a shared library built from the kit's objects and
# every generated schema object. Loading it registers every schema file with
# the Protocol Buffers runtime, whether or not the program refers to it; a
# static archive would let the linker drop the schema objects that nothing
# refers to, and with them their registration.
include(CMakePackageConfigHelpers)

set(ZOZURID_SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zozurid-sdk)
set(ZOZURID_SDK_PROTO_DIR ${CMAKE_INSTALL_INCLUDEDIR}/zozurid)

# The kit's objects go into the shared library as they are compiled for the
# static one.
set_target_properties(zozurid_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(zozurid_sdk_shared SHARED
  $<TARGET_OBJECTS:zozurid_sdk> $<TARGET_OBJECTS:zozurid_protos>)
add_library(zozurid::sdk ALIAS zozurid_sdk_shared)
set_target_properties(zozurid_sdk_shared PROPERTIES
  OUTPUT_NAME zozurid-sdk
  EXPORT_NAME sdk
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(zozurid_sdk_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/sdk/include>
  $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/gen>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zozurid>)
target_compile_features(zozurid_sdk_shared INTERFACE cxx_std_17)
# What the kit's headers need is public; whatever else the kit links
# stays private to the library.
target_link_libraries(zozurid_sdk_shared
  PUBLIC protobuf::libprotobuf gRPC::grpc++
         absl::status absl::statusor absl::strings absl::time
  PRIVATE $<TARGET_PROPERTY:zozurid_sdk,LINK_LIBRARIES>)

install(TARGETS zozurid_sdk_shared EXPORT zozurid-sdk-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk NAMELINK_COMPONENT sdk-dev)
# Every header under sdk/include/zozurid/sdk, subdirectories included.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/zozurid/sdk
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zozurid COMPONENT sdk-dev
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${CMAKE_BINARY_DIR}/gen/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zozurid COMPONENT sdk-dev
  FILES_MATCHING PATTERN "*.h")
foreach(rel IN LISTS ZOZURID_PROTO_FILES)
  get_filename_component(dir ${rel} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/${rel}
    DESTINATION ${ZOZURID_SDK_PROTO_DIR}/${dir} COMPONENT sdk-dev)
endforeach()

install(EXPORT zozurid-sdk-targets
  NAMESPACE zozurid::
  FILE zozurid-sdk-targets.cmake
  DESTINATION ${ZOZURID_SDK_CMAKE_DIR} COMPONENT sdk-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zozurid-sdk-config.cmake.in
  ${CMAKE_BINARY_DIR}/zozurid-sdk-config.cmake
  INSTALL_DESTINATION ${ZOZURID_SDK_CMAKE_DIR}
  PATH_VARS ZOZURID_SDK_PROTO_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zozurid-sdk-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zozurid-sdk-config.cmake
              ${CMAKE_BINARY_DIR}/zozurid-sdk-config-version.cmake
  DESTINATION ${ZOZURID_SDK_CMAKE_DIR} COMPONENT sdk-dev)

# The pkg-config file finds the prefix from its own place, so that it stays
# right for any prefix given to `cmake --install --prefix`.
file(RELATIVE_PATH ZOZURID_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zozurid-sdk.pc.in
  ${CMAKE_BINARY_DIR}/zozurid-sdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zozurid-sdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk-dev)

# Manual pages and changelogs go in compressed, as Debian's policy asks;
# gzip -n leaves out the name and time, so the result depends only on the
# text.
function(zozurid_gzip source gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${source} ${gz}
    DEPENDS ${source}
    COMMENT "gzip ${source}"
    VERBATIM)
endfunction()

set(ZOZURID_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZOZURID_PACKAGE_MAINTAINER "Zozurid platform maintainers <maintainers@zozurid.example>"
  CACHE STRING "Maintainer of the Debian packages (name <address>)")
set(compressed)
configure_file(${ZOZURID_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/pkg/changelog @ONLY)
zozurid_gzip(${CMAKE_BINARY_DIR}/pkg/changelog ${CMAKE_BINARY_DIR}/pkg/changelog.gz)
list(APPEND compressed ${CMAKE_BINARY_DIR}/pkg/changelog.gz)

# Each package's manual page and documents, by component.
set(ZOZURID_PACKAGE_notify zozurid-notify)
set(ZOZURID_PACKAGE_sdk libzozurid-sdk${PROJECT_VERSION_MAJOR})
set(ZOZURID_PACKAGE_sdk-dev libzozurid-sdk-dev)
set(ZOZURID_PACKAGE_boxsim zozurid-boxsim)
set(ZOZURID_PACKAGE_boxsim-dev zozurid-boxsim-dev)
set(ZOZURID_COMPONENTS sdk sdk-dev)
if(NOT ZOZURID_KIT_ONLY)
  list(PREPEND ZOZURID_COMPONENTS notify)
  list(APPEND ZOZURID_COMPONENTS boxsim boxsim-dev)
endif()
foreach(component IN LISTS ZOZURID_COMPONENTS)
  set(package ${ZOZURID_PACKAGE_${component}})
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${ZOZURID_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/pkg/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component})
  if(EXISTS ${ZOZURID_PACKAGING_DIR}/${package}/lintian-overrides)
    install(FILES ${ZOZURID_PACKAGING_DIR}/${package}/lintian-overrides RENAME ${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
  if(component STREQUAL "notify" OR component STREQUAL "boxsim")
    set(page ${package}.1)
    zozurid_gzip(${PROJECT_SOURCE_DIR}/doc/${page} ${CMAKE_BINARY_DIR}/pkg/${page}.gz)
    list(APPEND compressed ${CMAKE_BINARY_DIR}/pkg/${page}.gz)
    install(FILES ${CMAKE_BINARY_DIR}/pkg/${page}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endforeach()
add_custom_target(zozurid_compressed_docs ALL DEPENDS ${compressed})

if(NOT ZOZURID_KIT_ONLY)
  # Every sample registry of the emulator.
  file(GLOB samples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/boxsim/sample*.json)
  install(FILES ${samples}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zozurid-boxsim COMPONENT boxsim)
endif()

# The shipped programs and the kit bind every symbol when they are loaded,
# so that the dynamic linker makes all of their relocated data read-only
# before they run (full RELRO; lintian's hardening-no-bindnow). Debian's
# default LDFLAGS, which scripts/package passes on, give -z relro alone.
# Every build links them so: the tested binaries are the shipped ones.
foreach(target zozurid-notify zozurid-boxsim zozurid_sdk_shared)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endforeach()

# Installs into a prefix in the build tree, then builds small programs
# against it, both ways.
if(BUILD_TESTING)
  set(prefix ${CMAKE_BINARY_DIR}/install-test)
  set(script ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh)
  add_test(NAME install.files COMMAND ${script} install ${CMAKE_BINARY_DIR} ${prefix})
  set_tests_properties(install.files PROPERTIES
    LABELS "install" TIMEOUT 60 FIXTURES_SETUP installed)
  foreach(mode cmake pkg-config)
    add_test(NAME install.consumer.${mode}
      COMMAND ${script} ${mode} ${PROJECT_SOURCE_DIR}/tests/install/consumer ${prefix})
    set_tests_properties(install.consumer.${mode} PROPERTIES
      LABELS "install" TIMEOUT 120 FIXTURES_REQUIRED installed)
    if(ZOZURID_SANITIZE)
      # The installed kit is instrumented; so must its consumers be.
      set_tests_properties(install.consumer.${mode} PROPERTIES ENVIRONMENT
        "CXXFLAGS=-fsanitize=address,undefined;LDFLAGS=-fsanitize=address,undefined")
    endif()
  endforeach()
endif()
