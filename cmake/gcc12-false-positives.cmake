# g++ 12 warns at -O3 where nothing is wrong, after inlining std::string (both fixed in later releases):
#  -Wrestrict on the memcpy of a concatenation such as "[" + text + "]";
#  -Wmaybe-uninitialized on the clean-up path of an array of structs with string members, initialised in place.
# Each file below is silenced for that one warning only, and only under g++ 12; all other warnings stay.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION MATCHES "^12\\."))
  return()
endif()

# korvel_gcc12_false_positive(<warning> <directory of the target's CMakeLists> <source files...>)
function(korvel_gcc12_false_positive warning dir)
  set_source_files_properties(${ARGN} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}
                              PROPERTIES COMPILE_OPTIONS -Wno-${warning})
endfunction()

korvel_gcc12_false_positive(restrict support
  ${PROJECT_SOURCE_DIR}/support/url/url.cpp
  ${PROJECT_SOURCE_DIR}/support/net/system_proxy.cpp
  ${PROJECT_SOURCE_DIR}/support/grpc/http2_connection_test.cpp)
korvel_gcc12_false_positive(restrict types
  ${PROJECT_SOURCE_DIR}/types/aws_test.cpp)
korvel_gcc12_false_positive(restrict types/options
  ${PROJECT_SOURCE_DIR}/types/options/values.cpp)
korvel_gcc12_false_positive(restrict edge_functions
  ${PROJECT_SOURCE_DIR}/edge_functions/runner_test.cpp)
korvel_gcc12_false_positive(maybe-uninitialized support
  ${PROJECT_SOURCE_DIR}/support/net/connector_test.cpp)
korvel_gcc12_false_positive(maybe-uninitialized types/signing/streaming
  ${PROJECT_SOURCE_DIR}/types/signing/streaming/streaming_test.cpp)
