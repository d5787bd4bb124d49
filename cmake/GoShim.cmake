# Builds Go code of ours in module mode: each Go folder has its go.mod and go.sum, and the modules
# come from the module cache (tools/bootstrap fills it; a build with an empty cache fetches them
# through the machine's module proxy, checked against go.sum). Go's build cache lives outside the
# build tree (shared by every preset), so only a change to a .go file costs a Go build, and a clean
# build of a second preset reuses the first's work.

# The go line of the shim's go.mod is the oldest toolchain that builds it.
file(STRINGS ${PROJECT_SOURCE_DIR}/office-host/net/shim/go.mod QVA_GO_NEEDED REGEX "^go [0-9.]+$")
string(REGEX REPLACE "^go " "" QVA_GO_NEEDED "${QVA_GO_NEEDED}")

# The toolchain's own folder first: a fresh shell may not have it on PATH. Looked for on every
# configure, so that a build folder made with an older Go finds the new one.
unset(QVA_GO CACHE)
find_program(QVA_GO go HINTS /usr/local/go/bin NO_DEFAULT_PATH)
find_program(QVA_GO go)
if(NOT QVA_GO)
  message(FATAL_ERROR "Go ${QVA_GO_NEEDED} or later not found (looked in /usr/local/go/bin and on PATH): run tools/bootstrap")
endif()
execute_process(COMMAND ${QVA_GO} env GOVERSION OUTPUT_VARIABLE QVA_GO_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^go([0-9.]+).*" "\\1" QVA_GO_VERSION_NUMBER "${QVA_GO_VERSION}")
if(QVA_GO_VERSION_NUMBER VERSION_LESS QVA_GO_NEEDED)
  message(FATAL_ERROR "${QVA_GO} is ${QVA_GO_VERSION}; the Go shim needs Go ${QVA_GO_NEEDED} or later (its go.mod)")
endif()

if(DEFINED ENV{GOCACHE})
  set(QVA_GOCACHE "$ENV{GOCACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(QVA_GOCACHE "$ENV{XDG_CACHE_HOME}/quelmar-veraduz-azirer/go-build")
else()
  set(QVA_GOCACHE "$ENV{HOME}/.cache/quelmar-veraduz-azirer/go-build")
endif()

# The environment of every Go build: module mode with go.mod and go.sum taken as they are (never
# rewritten), this toolchain only, no workspace; the module cache and proxy are the machine's.
set(QVA_GO_ENV
  GO111MODULE=on GOFLAGS=-mod=readonly GOTOOLCHAIN=local GOWORK=off GOCACHE=${QVA_GOCACHE})

# qva_go_build(TARGET name DIR source-dir OUTPUT file [ARCHIVE | TEST] [HOST] [DEPENDS files...])
# Builds the Go package in DIR into OUTPUT when one of its .go, .h or .c files, its go.mod or
# go.sum (or DEPENDS) changes. ARCHIVE makes a C archive (plus its generated header beside it) for
# the program's target, with cgo and the target's C compiler; TEST makes the package's test binary
# for the target, also with cgo (`go test -c`; CTest runs it); otherwise a static executable with
# cgo off. HOST builds for the machine doing the build (test helpers) instead of the target.
# TARGET names a custom target for it.
function(qva_go_build)
  cmake_parse_arguments(G "ARCHIVE;TEST;HOST" "TARGET;DIR;OUTPUT" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${G_DIR}/*.go ${G_DIR}/*.h ${G_DIR}/*.c ${G_DIR}/go.mod ${G_DIR}/go.sum)
  set(env ${QVA_GO_ENV})
  set(args build -trimpath "-ldflags=-s -w" -o ${G_OUTPUT})
  if(G_TEST)
    # vet belongs to the developer's `go vet`, not to every build.
    list(APPEND env CGO_ENABLED=1 "CC=${CMAKE_C_COMPILER}")
    set(args test -c -vet=off -trimpath -o ${G_OUTPUT})
    set(outputs ${G_OUTPUT})
  elseif(G_ARCHIVE)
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
