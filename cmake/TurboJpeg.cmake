# libjpeg-turbo's TurboJPEG API as the target qva_turbojpeg: Debian's libturbojpeg0-dev on Linux; for
# Windows the same version built once from Debian's source package with mingw-w64 and nasm, static, and
# kept outside the source tree (tools/libjpeg-turbo-windows makes it at configure time when missing).
if(TARGET qva_turbojpeg)
  return()
endif()

if(WIN32)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/libjpeg-turbo-windows
    RESULT_VARIABLE rc OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${prefix}/lib/libturbojpeg.a")
    message(FATAL_ERROR "libjpeg-turbo for Windows could not be built (tools/libjpeg-turbo-windows)")
  endif()
  add_library(qva_turbojpeg STATIC IMPORTED GLOBAL)
  set_target_properties(qva_turbojpeg PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/libturbojpeg.a"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  # Configure again if the cached build disappears.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${prefix}/.qva-ready")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
  add_library(qva_turbojpeg INTERFACE IMPORTED GLOBAL)
  target_link_libraries(qva_turbojpeg INTERFACE PkgConfig::TURBOJPEG)
endif()
