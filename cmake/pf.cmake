# pf_library(name SOURCES ... DEPS ...): one static library per module folder.
function(pf_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PF_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pf_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with ctest,
# with the main of base/test/main.cpp (child modes, base/test/child.h).
function(pf_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PF_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock pf_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
