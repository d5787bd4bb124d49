# Builds Go code of ours from Debian's Go packages: GOPATH mode, no module downloads, nothing
# fetched. Go's build cache lives outside the build tree (shared by every preset), so only a
# change to a .go file costs a Go build, and a clean build of a second preset reuses the first's work.

find_program(QVA_GO go HINTS /usr/lib/go-1.23/bin NO_DEFAULT_PATH)
find_program(QVA_GO go)
if(NOT QVA_GO)
  message(FATAL_ERROR "Go 1.23 not found: run tools/bootstrap (golang-1.23-go from bookworm-backports)")
endif()
execute_process(COMMAND ${QVA_GO} env GOROOT OUTPUT_VARIABLE QVA_GOROOT OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

if(DEFINED ENV{GOCACHE})
  set(QVA_GOCACHE "$ENV{GOCACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(QVA_GOCACHE "$ENV{XDG_CACHE_HOME}/quelmar-veraduz-azirer/go-build")
else()
  set(QVA_GOCACHE "$ENV{HOME}/.cache/quelmar-veraduz-azirer/go-build")
endif()

set(QVA_GOPATH /usr/share/gocode)
if(WIN32)
  # Debian's golang-golang-x-sys-dev leaves out golang.org/x/sys/windows; the toolchain carries the
  # real package for its own use. A private GOPATH entry in front lends it to the Windows build.
  set(overlay ${CMAKE_BINARY_DIR}/go-windows-path)
  set(vendored ${QVA_GOROOT}/src/cmd/vendor/golang.org/x/sys/windows)
  if(NOT EXISTS ${vendored})
    message(FATAL_ERROR "${vendored} is missing: the Go toolchain should carry it")
  endif()
  file(COPY ${vendored} DESTINATION ${overlay}/src/golang.org/x/sys)
  set(QVA_GOPATH "${overlay}:/usr/share/gocode")
endif()

# The environment of every Go build: GOPATH mode, nothing fetched, user settings ignored.
set(QVA_GO_ENV
  GO111MODULE=off GOPROXY=off GOFLAGS= GOENV=off GOTOOLCHAIN=local GOWORK=off
  GOPATH=${QVA_GOPATH} GOCACHE=${QVA_GOCACHE})

# qva_go_build(TARGET name DIR source-dir OUTPUT file [ARCHIVE] [HOST] [DEPENDS files...])
# Builds the Go package in DIR into OUTPUT when one of its .go, .h or .c files (or DEPENDS)
# changes. ARCHIVE
# makes a C archive (plus its generated header beside it) for the program's target, with cgo and
# the target's C compiler; otherwise a static executable with cgo off. HOST builds for the machine
# doing the build (test helpers) instead of the target. TARGET names a custom target for it.
function(qva_go_build)
  cmake_parse_arguments(G "ARCHIVE;HOST" "TARGET;DIR;OUTPUT" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${G_DIR}/*.go ${G_DIR}/*.h ${G_DIR}/*.c ${G_DIR}/go.mod)
  set(env ${QVA_GO_ENV})
  set(args build -trimpath "-ldflags=-s -w" -o ${G_OUTPUT})
  if(G_ARCHIVE)
    list(APPEND env CGO_ENABLED=1 "CC=${CMAKE_C_COMPILER}")
    list(APPEND args -buildmode=c-archive)
    get_filename_component(dir ${G_OUTPUT} DIRECTORY)
    get_filename_component(stem ${G_OUTPUT} NAME_WLE)
    set(outputs ${G_OUTPUT} ${dir}/${stem}.h)
  else()
    list(APPEND env CGO_ENABLED=0)
    set(outputs ${G_OUTPUT})
  endif()
  if(G_HOST)
    set(env --unset=GOOS --unset=GOARCH ${env})
  elseif(WIN32)
    list(APPEND env GOOS=windows GOARCH=amd64)
  else()
    set(env --unset=GOOS --unset=GOARCH ${env})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E env ${env} ${QVA_GO} ${args} .
    WORKING_DIRECTORY ${G_DIR}
    DEPENDS ${sources} ${G_DEPENDS}
    COMMENT "Building Go package ${G_TARGET}"
    VERBATIM)
  add_custom_target(${G_TARGET} DEPENDS ${outputs})
endfunction()
