package main

import (
	"os"
	"runtime"
	"runtime/debug"
)

// The shim runs its goroutines on at most this many threads unless GOMAXPROCS says otherwise.
// Measured with one viewer in frame mode on 15 cores: the viewer's cost fell from 2.20x capture
// and encoding alone to 1.82-1.91x, as pion's goroutines stop spreading over idle cores and waking
// them; on 2 cores it is what Go does anyway. One thread cut a frame-mode viewer's CPU by a few
// points more, but moved files a quarter to a third slower (upload 28-31 MiB/s against 41), and
// four threads cost more with three viewers (37 % of a core against 33): two it stays.
const maxShimThreads = 2

// Collection pacing, unless GOGC or GOMEMLIMIT say otherwise. Every SCTP fragment and DTLS record
// a data channel sends is a few short-lived allocations of pion's, so a screen stream of 1.4 MB/s
// makes garbage at a steady rate over a live heap of a few MiB: with Go's default (a collection
// each time the heap doubles) the collector ran several times a second. Collecting when it has
// grown fivefold does a quarter of the work. The limit keeps that bounded: as the Go heap nears
// it, collections come sooner, whatever the percentage allows.
const (
	gcPercent   = 400
	memoryLimit = 128 << 20 // the whole of the Go runtime's memory, soft; the agent uses ~50 MiB resident
)

func init() {
	if os.Getenv("GOMAXPROCS") == "" && runtime.GOMAXPROCS(0) > maxShimThreads {
		runtime.GOMAXPROCS(maxShimThreads)
	}
	if os.Getenv("GOGC") == "" {
		debug.SetGCPercent(gcPercent)
	}
	if os.Getenv("GOMEMLIMIT") == "" {
		debug.SetMemoryLimit(memoryLimit)
	}
}
