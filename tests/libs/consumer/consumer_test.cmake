# Installs both libraries into a scratch prefix, then builds and runs the
# small programs under tests/libs/consumer against them twice: once as a CMake
# project using find_package, once compiled by hand with pkg-config flags.
set(consumer_flags "")
if(CORVEL_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined")
endif()
add_test(NAME tallow_libs_outside_consumer
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_consumer.sh
    ${PROJECT_BINARY_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/consumer
    ${CMAKE_COMMAND}
    ${CMAKE_GENERATOR}
    ${CMAKE_C_COMPILER}
    ${CMAKE_CXX_COMPILER}
    "${consumer_flags}")
set_tests_properties(tallow_libs_outside_consumer PROPERTIES TIMEOUT 120 LABELS packaging)
