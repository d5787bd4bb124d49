/* Compiles the prototypes cgo generated from the Go exports together with net/shim.h: a
 * hand-written prototype that disagrees with the Go side is a build error here. */
#include "libqvanetshim.h"
