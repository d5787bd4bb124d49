/* What every Go file of the shim includes in its cgo preamble. */
#ifndef QVA_NET_SHIM_CGO_H
#define QVA_NET_SHIM_CGO_H

#include <stdlib.h>

#include "shim.h"

/* Lets exported prototypes say "const char*", so the generated ones match shim.h exactly. */
typedef const char qvaCChar;

#endif
