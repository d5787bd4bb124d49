# GoogleTest: Debian's library on Linux; for Windows built from Debian's googletest sources.
if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # googletest's own build already defines the GTest:: aliases.
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The tests' own main (office-host/testing/test_main.cpp): under Wine it ends the process at once
# after the results, instead of racing the Go runtime's threads through the C runtime's exit.
add_library(qva_test_main STATIC ${PROJECT_SOURCE_DIR}/office-host/testing/test_main.cpp)
target_link_libraries(qva_test_main PUBLIC GTest::gtest GTest::gmock)

# Test code itself is built with light optimisation (the code under test keeps the preset's): with
# GoogleTest's templates, -O2 costs about twice the compile time of -O1 and buys the tests nothing.
function(qva_light_optimisation target)
  target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-O1>)
endfunction()
qva_light_optimisation(qva_test_main)

# Under Wine, CTest runs two tests at a time (tools/test): every test that uses the build's own
# prefixes (and so their wineservers, desktops and clipboard) holds the lock `wine_shared` and runs
# alone among them; a test that makes a prefix of its own holds `wine_own` and runs beside them.
function(qva_wine_lock test kind)
  if(CMAKE_CROSSCOMPILING)
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK wine_${kind})
  endif()
endfunction()

# qva_test(NAME sources... LIBS libs... [DISPLAY] [LOOPBACK_ONLY]): one test executable, its cases
# registered with CTest. DISPLAY marks tests that need an X display under Wine. LOOPBACK_ONLY runs
# each case (and the listing of cases) in a private network namespace with only the loopback
# interface (tools/netns-run).
function(qva_test name)
  cmake_parse_arguments(T "DISPLAY;LOOPBACK_ONLY" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qva_testing qva_test_main GTest::gmock qva_settings)
  qva_light_optimisation(${name})
  set(props "")
  if(T_DISPLAY)
    # One at a time: boxes and windows of two tests on one display find and close each other's.
    set(props ENVIRONMENT QVA_WINE_DISPLAY=1 RESOURCE_LOCK wine_display)
  endif()
  # gtest_discover_tests runs the cases through the target's emulator. Under Wine that is
  # tools/wine-test, which runs a case again only when Wine killed it after it had passed.
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set(launcher "")
  if(T_LOOPBACK_ONLY)
    # Under Wine, sockets belong to the wineserver, so these tests get a prefix of their own whose
    # server only ever starts inside such a namespace; the shared prefix's server may have started
    # outside one.
    set(launcher ${PROJECT_SOURCE_DIR}/tools/netns-run)
    set(prefix ${CMAKE_BINARY_DIR}/wine-prefix-loopback)
  endif()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND launcher ${PROJECT_SOURCE_DIR}/tools/wine-test --prefix ${prefix})
  endif()
  if(launcher)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each process costs about a second to start, more than most cases take: one test per
    # program, its cases all in one run, keeps the Windows suite to minutes. GoogleTest's own output
    # names the failing case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ${props})
    qva_wine_lock(${name} shared)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 120 ${props})
  endif()
endfunction()

# A probe of how a process that links the Go runtime ends under Wine (not a test: a measuring tool,
# built on request: cmake --build --preset windows --target qva-exit-probe; see the file).
if(WIN32)
  add_executable(qva-exit-probe EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/office-host/testing/exit_probe.cpp)
  target_link_libraries(qva-exit-probe PRIVATE qva_net qva_settings)
endif()

# tools/wine-test's decision (run again or not), with a scripted runner; once, in the native build.
if(NOT CMAKE_CROSSCOMPILING AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  add_test(NAME wine_test_wrapper COMMAND ${PROJECT_SOURCE_DIR}/tools/wine-test.test.sh)
  # tools/npm-ci-once (used by tools/bootstrap) with a fake npm that can be interrupted.
  add_test(NAME npm_ci_once COMMAND ${PROJECT_SOURCE_DIR}/tools/npm-ci-once.test.sh)
endif()
