# Helpers that keep every folder's CMakeLists short and alike.

include(GoogleTest)

# Builds every library as a shared object that must resolve each of its symbols,
# so that a wrong arrow between folders fails to link (./test makes such a build;
# the static build would not notice). Each library also writes the libraries it
# lists to <name>.links beside it, for scripts/check-links, which finds the ones
# it uses without listing them (reached only through another library's list).
option(TOV_LINK_CHECK "Build the libraries as shared objects without undefined symbols" OFF)

# tov_library(NAME SOURCES ... LIBS ...): one static library per subsystem folder.
function(tov_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(TOV_LINK_CHECK)
    add_library(${name} SHARED ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.links "${ARG_LIBS}")
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# tov_test(NAME SOURCES ... LIBS ... [LABELS unit|threads|integration] [TIMEOUT s] [WATCHDOG s]):
# a GoogleTest executable whose every case is its own CTest entry. Each case runs
# in its own sandbox (HOME and XDG folders) under a watchdog; see tests/support.
# One label per executable: "unit" (the default) and "threads" run again under
# AddressSanitizer, "threads" also under ThreadSanitizer; "integration" tests
# start real processes and servers and run in the plain build only.
function(tov_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;WATCHDOG" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The ThreadSanitizer build carries only the tests that exercise threads.
  if(TOV_SANITIZE STREQUAL "thread" AND NOT "threads" IN_LIST ARG_LABELS)
    return()
  endif()
  list(LENGTH ARG_LABELS labelCount)
  if(NOT labelCount EQUAL 1)
    message(FATAL_ERROR "tov_test(${name}): give exactly one label")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tov_test_support ${ARG_LIBS})
  # A case that runs longer than the watchdog's default gets a limit of its own,
  # still below CTest's time-out so that the watchdog's note is printed.
  set(environment "")
  if(ARG_WATCHDOG)
    set(environment ENVIRONMENT TOV_TEST_WATCHDOG_SECONDS=${ARG_WATCHDOG})
  endif()
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ${environment})
endfunction()
