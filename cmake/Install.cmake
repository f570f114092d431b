# What `cmake --install` puts into the prefix:
#
#   bin/zozurid-notify                  the command (its rule is with the command)
#   share/man/man1/zozurid-notify.1     its manual page
#   lib/libzozurid-sdk.so               the client kit with the code of every schema
#   include/zozurid/sdk/*.h             the kit's headers    #include "zozurid/sdk/gateway.h"
#   include/zozurid/**/*.pb.h           generated headers    #include "common/end_device.pb.h"
#   include/zozurid/**/*.proto          the schema files, for protoc -I <prefix>/include/zozurid
#   lib/cmake/zozurid-sdk/              find_package(zozurid-sdk): target zozurid::sdk
#   lib/pkgconfig/zozurid-sdk.pc        pkg-config zozurid-sdk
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/zozurid/sdk
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zozurid
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${CMAKE_BINARY_DIR}/gen/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zozurid
  FILES_MATCHING PATTERN "*.h")
foreach(rel IN LISTS ZOZURID_PROTO_FILES)
  get_filename_component(dir ${rel} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/${rel} DESTINATION ${ZOZURID_SDK_PROTO_DIR}/${dir})
endforeach()

install(EXPORT zozurid-sdk-targets
  NAMESPACE zozurid::
  FILE zozurid-sdk-targets.cmake
  DESTINATION ${ZOZURID_SDK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zozurid-sdk-config.cmake.in
  ${CMAKE_BINARY_DIR}/zozurid-sdk-config.cmake
  INSTALL_DESTINATION ${ZOZURID_SDK_CMAKE_DIR}
  PATH_VARS ZOZURID_SDK_PROTO_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zozurid-sdk-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zozurid-sdk-config.cmake
              ${CMAKE_BINARY_DIR}/zozurid-sdk-config-version.cmake
  DESTINATION ${ZOZURID_SDK_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that it stays
# right for any prefix given to `cmake --install --prefix`.
file(RELATIVE_PATH ZOZURID_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zozurid-sdk.pc.in
  ${CMAKE_BINARY_DIR}/zozurid-sdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zozurid-sdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/doc/zozurid-notify.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
