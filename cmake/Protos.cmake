# Generates message and gRPC stub code for the schema files at build time.
#
# zozurid_protos(TARGET <name> ROOT <dir> FILES <rel.proto>...)
# makes an OBJECT library <name>: the linker keeps every object of it, so
# every schema file registers itself with the Protocol Buffers runtime at
# start-up even when no code refers to its symbols. Link <name> into each
# executable; libraries link <name>_headers, which carries only the include
# path and dependencies (an archive would let the linker drop unreferenced
# schema objects, and with them their registration).
#
# OUT <dir> generates into <dir> instead of ${CMAKE_BINARY_DIR}/gen, the
# kit's generated headers, all of which are installed.
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(zozurid_protos)
  cmake_parse_arguments(P "" "TARGET;ROOT;OUT" "FILES" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/gen)
  if(P_OUT)
    set(out_dir ${P_OUT})
  endif()
  set(srcs)
  foreach(rel IN LISTS P_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(gen ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h
            ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
    # gMock stubs for tests; only the header is made.
    set(mock ${out_dir}/${stem}_mock.grpc.pb.h)
    add_custom_command(
      OUTPUT ${gen} ${mock}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc
              -I ${P_ROOT}
              --cpp_out=${out_dir}
              --grpc_out=generate_mock_code=true:${out_dir}
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
              ${P_ROOT}/${rel}
      DEPENDS ${P_ROOT}/${rel} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${gen} ${mock})
  endforeach()
  add_library(${P_TARGET}_headers INTERFACE)
  target_include_directories(${P_TARGET}_headers INTERFACE
    $<BUILD_INTERFACE:${out_dir}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zozurid>)
  target_link_libraries(${P_TARGET}_headers INTERFACE protobuf::libprotobuf gRPC::grpc++)
  add_library(${P_TARGET} OBJECT ${srcs})
  target_link_libraries(${P_TARGET} PUBLIC ${P_TARGET}_headers)
  # Whatever includes the generated headers waits for the generator.
  add_custom_target(${P_TARGET}_gen DEPENDS ${srcs})
  add_dependencies(${P_TARGET}_headers ${P_TARGET}_gen)
  set_target_properties(${P_TARGET} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
