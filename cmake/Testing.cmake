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

# qva_test(NAME sources... LIBS libs... [DISPLAY] [LOOPBACK_ONLY]): one test executable, its cases
# registered with CTest. DISPLAY marks tests that need an X display under Wine. LOOPBACK_ONLY runs
# each case (and the listing of cases) in a private network namespace with only the loopback
# interface (tools/netns-run).
function(qva_test name)
  cmake_parse_arguments(T "DISPLAY;LOOPBACK_ONLY" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qva_testing GTest::gtest_main GTest::gmock qva_settings)
  set(props "")
  if(T_DISPLAY)
    set(props ENVIRONMENT QVA_WINE_DISPLAY=1)
  endif()
  if(T_LOOPBACK_ONLY)
    # gtest_discover_tests runs the cases through the target's emulator. Under Wine, sockets belong to
    # the wineserver, so these tests get a prefix of their own whose server only ever starts inside
    # such a namespace; the shared prefix's server may have started outside one.
    set(launcher ${PROJECT_SOURCE_DIR}/tools/netns-run)
    if(CMAKE_CROSSCOMPILING)
      list(APPEND launcher ${PROJECT_SOURCE_DIR}/tools/wine-run --prefix ${CMAKE_BINARY_DIR}/wine-prefix-loopback)
    endif()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 ${props})
endfunction()
