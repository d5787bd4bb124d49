package main

// #include "cgo.h"
import "C"

import "runtime"

//export qvaShimCountsForTesting
func qvaShimCountsForTesting(handles *C.int64_t, goroutines *C.int64_t) {
	if handles != nil {
		*handles = C.int64_t(peers.size() + channels.size() + websockets.size())
	}
	if goroutines != nil {
		*goroutines = C.int64_t(runtime.NumGoroutine())
	}
}
