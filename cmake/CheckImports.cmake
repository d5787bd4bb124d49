# Fails when a Windows executable imports a DLL that is not a KnownDLL:
#   cmake -DOBJDUMP=<objdump> -DEXE=<file.exe> [-DREMOVE_ON_FAILURE=ON] -P CheckImports.cmake
# REMOVE_ON_FAILURE deletes a refused executable, so that a failed build leaves none to run.
#
# Windows resolves the import table before main runs, and for a DLL that is not a KnownDLL it looks
# in the executable's folder first: a DLL of that name dropped beside the download would run inside
# the program (setup runs elevated, from Downloads). Every other DLL is loaded at run time from
# System32 through office-host/base/systemdll_windows.h.
#
cmake_minimum_required(VERSION 3.25)

# The names below are KnownDLLs entries of Windows 10 and later (the registry key
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, less the WOW64 and emulation
# ones, and less gdiplus and difxapi, left out to be safe), plus ntdll.dll, which the system
# maps into every process before anything else. The DLLs the system adds under \KnownDlls as
# dependencies of these vary between versions and are left out.
set(known_dlls
  advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll gdi32.dll
  imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll
  oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll
  user32.dll wldap32.dll ws2_32.dll
  ntdll.dll)

if(NOT OBJDUMP OR NOT EXE)
  message(FATAL_ERROR "CheckImports.cmake needs -DOBJDUMP=... and -DEXE=...")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${dump_error}")
endif()

# "DLL Name: X" heads each entry of the import directory. (A DLL delay-loaded through a dlltool -y
# library is not among them: it is loaded at run time, under the System32-only search that the
# program sets first thing, like those of base/systemdll_windows.h.)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${dump}")
set(imported)
set(refused)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
  string(STRIP "${name}" name)
  list(APPEND imported "${name}")
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST known_dlls)
    list(APPEND refused "${name}")
  endif()
endforeach()

# Every executable imports kernel32: without it the dump was not read as expected, and an empty
# list must not pass.
string(TOLOWER "${imported}" imported_lower)
if(NOT "kernel32.dll" IN_LIST imported_lower)
  message(FATAL_ERROR "${EXE}: no KERNEL32.dll among the imports read from ${OBJDUMP} -p (read: ${imported})")
endif()
if(refused)
  list(JOIN refused ", " refused_text)
  if(REMOVE_ON_FAILURE)
    file(REMOVE ${EXE})
  endif()
  # The list on a line of its own (an error's text is wrapped), then the error.
  message(NOTICE "${EXE} imports DLLs that are not KnownDLLs: ${refused_text}")
  message(FATAL_ERROR "Windows would look for ${refused_text} beside the executable before main runs; "
    "load them at run time through office-host/base/systemdll_windows.h instead.")
endif()
list(JOIN imported ", " imported_text)
message(STATUS "${EXE}: imports only KnownDLLs (${imported_text})")
