# Runs inside ctest, after the discovered peer tests have been added: every test whose suite
# name ends in "Long" gets the label "long", so a quick local run can leave them out
# (ctest -LE long) while CI runs everything. Hooked in from tests/CMakeLists.txt with
#   set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
#                ${CMAKE_CURRENT_SOURCE_DIR}/peer/long_label.cmake)
# after the moravine_test(peer_tests ...) line.
foreach(name IN LISTS peer_tests_TESTS)
  if(name MATCHES "^[A-Za-z0-9_]*Long\\.")
    set_tests_properties("${name}" PROPERTIES LABELS long)
  endif()
endforeach()
