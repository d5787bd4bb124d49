# Every C++ dependency comes from Debian's own packages (tools/bootstrap installs them); the Go shim's modules are in its go.mod (cmake/GoShim.cmake).
find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries live in /usr/include, which a cross build must not search whole:
  # expose just their folders through a private include directory.
  set(QVA_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${QVA_HEADER_ONLY_DIR})
  foreach(dir nlohmann fmt)
    if(NOT EXISTS ${QVA_HEADER_ONLY_DIR}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${QVA_HEADER_ONLY_DIR}/${dir} SYMBOLIC)
    endif()
  endforeach()
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
