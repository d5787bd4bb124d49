# Common compile settings for every target of ours.
add_library(qva_settings INTERFACE)
target_compile_options(qva_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_compile_definitions(qva_settings INTERFACE FMT_HEADER_ONLY QVA_VERSION="${QVA_VERSION}")
target_include_directories(qva_settings INTERFACE ${PROJECT_SOURCE_DIR}/office-host)
if(WIN32)
  # Wide-character Win32 APIs everywhere; UTF-8 inside the program.
  target_compile_definitions(qva_settings INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_options(qva_settings INTERFACE -static -static-libgcc -static-libstdc++)
  target_include_directories(qva_settings SYSTEM INTERFACE ${QVA_HEADER_ONLY_DIR})
else()
  target_link_libraries(qva_settings INTERFACE Threads::Threads)
endif()
