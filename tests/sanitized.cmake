# CI's sanitized tests, built by the clang project in fuzz/ over the same libraries as the fuzz
# targets (scripts/check-sanitizers), so only what these programs need is compiled:
# - with ASan and UBSan, the tests of the readers and converters of outside input: test_util
#   (JSON, YAML), test_convert, test_template (tests/tavvels/template), test_playbook and
#   test_updater, with the two tools they start;
# - with TSan (TAVVEL_SANITIZE=thread), test_threads: the cancel registry of chats and batch
#   runs and the runtime's pools, where several threads meet.
# A test file added to one of these folders comes in by itself; a test that needs another
# support source or library needs its line here.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
set(TAVVEL_SANITIZED_BIN ${CMAKE_BINARY_DIR}/bin)

function(tavvel_sanitized_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVVEL_SANITIZED_BIN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 900 LABELS ${name})
endfunction()

if(TAVVEL_SANITIZE STREQUAL "thread")
  foreach(layer util runtime cancellation)
    add_subdirectory(${TAVVEL_ROOT}/src/${layer} ${CMAKE_BINARY_DIR}/layers/${layer})
  endforeach()
  tavvel_sanitized_test(test_threads
    SOURCES ${TAVVEL_ROOT}/tests/cancellation/cancel_registry_test.cpp
            ${TAVVEL_ROOT}/tests/runtime/runtime_test.cpp
    LIBRARIES tavvel_cancellation tavvel_runtime tavvel_util Threads::Threads)
  return()
endif()

find_package(CURL REQUIRED)
pkg_check_modules(SANITIZED_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SANITIZED_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SANITIZED_PNG REQUIRED IMPORTED_TARGET libpng)

# The support sources these tests use (the rest of tests/support needs the whole program).
add_library(tavvel_sanitized_support STATIC
  ${TAVVEL_ROOT}/tests/support/mock_hub.cpp
  ${TAVVEL_ROOT}/tests/support/process.cpp
  ${TAVVEL_ROOT}/tests/support/temp_dir.cpp
  ${TAVVEL_ROOT}/tests/support/update_release.cpp
  ${TAVVEL_ROOT}/tests/support/zip_package.cpp)
target_include_directories(tavvel_sanitized_support PUBLIC ${TAVVEL_ROOT}/tests)
target_compile_definitions(tavvel_sanitized_support PUBLIC
  TAVVEL_SOURCE_DIR="${TAVVEL_ROOT}" TAVVEL_BIN_DIR="${TAVVEL_SANITIZED_BIN}")
target_link_libraries(tavvel_sanitized_support PUBLIC
  tavvel_convert tavvel_updater tavvel_trust tavvel_playbook tavvel_tavvels
  tavvel_tavvels_template tavvel_services_documents tavvel_services_index tavvel_database
  tavvel_net tavvel_markdown tavvel_filesystem tavvel_shell tavvel_runtime tavvel_text tavvel_util
  GTest::gtest PkgConfig::SANITIZED_HTTPLIB PkgConfig::SANITIZED_ARCHIVE CURL::libcurl
  SQLite::SQLite3)

# The programs the tests start.
foreach(tool convert-file update-probe)
  string(REPLACE "-" "_" stem ${tool})
  add_executable(${tool} ${TAVVEL_ROOT}/tests/support/tools/${stem}.cpp)
  target_link_libraries(${tool} PRIVATE tavvel_sanitized_support)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVVEL_SANITIZED_BIN})
endforeach()

foreach(area util convert playbook updater)
  file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS ${TAVVEL_ROOT}/tests/${area}/*.cpp)
  tavvel_sanitized_test(test_${area} SOURCES ${area_sources} LIBRARIES tavvel_sanitized_support)
endforeach()
file(GLOB template_sources CONFIGURE_DEPENDS ${TAVVEL_ROOT}/tests/tavvels/template/*.cpp)
tavvel_sanitized_test(test_template SOURCES ${template_sources}
  LIBRARIES tavvel_sanitized_support)
target_link_libraries(test_convert PRIVATE PkgConfig::SANITIZED_PNG)
add_dependencies(test_convert convert-file)
add_dependencies(test_updater update-probe)

# The labels, costs and sanitizer options the main build gives the same tests.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${TAVVEL_ROOT}/tests/test_properties.cmake)
