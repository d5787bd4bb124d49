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

# qva_test(NAME sources... LIBS libs... [DISPLAY]): one test executable, its cases registered with CTest.
# DISPLAY marks tests that need an X display under Wine.
function(qva_test name)
  cmake_parse_arguments(T "DISPLAY" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qva_testing GTest::gtest_main GTest::gmock qva_settings)
  set(props "")
  if(T_DISPLAY)
    set(props ENVIRONMENT QVA_WINE_DISPLAY=1)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 ${props})
endfunction()
