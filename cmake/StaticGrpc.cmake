# The shipped programs link gRPC, Protocol Buffers and Abseil from their
# static archives: a program linked with their shared objects spends 15 to
# 20 ms of every run in the dynamic loader's relocations before main.
#
# zozurid_program(<name>
#   SOURCES <file>...      compiled for this program alone
#   ARCHIVES <target>...   every static library of the project that it
#                          needs, those that they need included, in link
#                          order (a library before those it needs)
#   OBJECTS <target>...    object libraries whose every object it carries,
#                          such as the generated schemas (cmake/Protos.cmake)
#   LINK <item>...)        further libraries that stay shared either way
#
# makes the executable <name> from the object library <name>_main (the
# SOURCES, compiled with the settings of ARCHIVES and OBJECTS; give it more
# with target_include_directories and the like) and the OBJECTS.
#
# With ZOZURID_STATIC_GRPC (the default), gRPC (with gpr, upb,
# address_sorting, re2, c-ares), Protocol Buffers and Abseil come from the
# interface target zozurid_grpc_static; OpenSSL, zlib and the C and C++
# runtimes stay shared, and so does whatever LINK names.  The imported
# targets of the three name their shared objects and would reach the
# program through ARCHIVES, so the program takes only the compile settings
# from ARCHIVES and links their archives by file.  Without it, the program
# links ARCHIVES, OBJECTS and LINK as targets, and so the shared objects.
option(ZOZURID_STATIC_GRPC
  "Link the programs with the static archives of gRPC, Protocol Buffers and Abseil" ON)

if(ZOZURID_STATIC_GRPC AND NOT TARGET zozurid_grpc_static)
  pkg_check_modules(ZOZURID_GRPC_STATIC REQUIRED grpc++ protobuf)
  set(shared_only ssl crypto z dl m rt pthread atomic)
  set(archives)
  foreach(name IN LISTS ZOZURID_GRPC_STATIC_STATIC_LIBRARIES)
    if(NOT name MATCHES "^absl_" AND NOT name IN_LIST shared_only)
      find_library(ZOZURID_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
      list(APPEND archives ${ZOZURID_ARCHIVE_${name}})
    endif()
  endforeach()
  # Every Abseil archive, whichever parts the code uses; they refer to each
  # other in no fixed order, hence one group. The linker takes only the
  # members that something needs.
  find_library(ZOZURID_ARCHIVE_absl_base NAMES libabsl_base.a REQUIRED)
  get_filename_component(absl_dir ${ZOZURID_ARCHIVE_absl_base} DIRECTORY)
  file(GLOB absl_archives ${absl_dir}/libabsl_*.a)
  list(APPEND archives ${absl_archives})
  list(REMOVE_DUPLICATES archives)
  add_library(zozurid_grpc_static INTERFACE)
  target_link_libraries(zozurid_grpc_static INTERFACE
    -Wl,--start-group ${archives} -Wl,--end-group
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads dl m rt)
endif()

function(zozurid_program name)
  cmake_parse_arguments(P "" "" "SOURCES;ARCHIVES;OBJECTS;LINK" ${ARGN})
  add_library(${name}_main OBJECT ${P_SOURCES})
  target_link_libraries(${name}_main PRIVATE ${P_ARCHIVES} ${P_OBJECTS})
  if(NOT ZOZURID_STATIC_GRPC)
    add_executable(${name} $<TARGET_OBJECTS:${name}_main>)
    target_link_libraries(${name} PRIVATE ${P_ARCHIVES} ${P_OBJECTS} ${P_LINK})
    return()
  endif()
  set(objects $<TARGET_OBJECTS:${name}_main>)
  foreach(lib IN LISTS P_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${objects})
  set(files)
  foreach(lib IN LISTS P_ARCHIVES)
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  if(P_ARCHIVES)
    add_dependencies(${name} ${P_ARCHIVES})
  endif()
  target_link_libraries(${name} PRIVATE ${files} zozurid_grpc_static ${P_LINK})
endfunction()
