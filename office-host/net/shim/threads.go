package main

import (
	"os"
	"runtime"
)

// The shim runs its goroutines on at most this many threads unless GOMAXPROCS says otherwise.
// Measured with one viewer in frame mode on 15 cores: the viewer's cost fell from 2.20x capture
// and encoding alone to 1.82-1.91x, as pion's goroutines stop spreading over idle cores and waking
// them; on 2 cores it is what Go does anyway.
const maxShimThreads = 2

func init() {
	if os.Getenv("GOMAXPROCS") == "" && runtime.GOMAXPROCS(0) > maxShimThreads {
		runtime.GOMAXPROCS(maxShimThreads)
	}
}
