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
// makes garbage at a steady rate over a live heap of 1-2 MiB: with Go's default (a collection each
// time the heap doubles) the collector ran several times a second. Collecting when the heap has
// tripled halves that work. Measured with three frame-mode viewers, the collector's share of the
// agent's samples: 5.0-5.2 % by default, 2.6 % with this, 1.4 % at 400. The agent's resident size
// with one viewer streaming: 41 MiB by default, 45 with this, 53 at 400; after a 256 MiB upload and
// outbox send: 43-47 MiB, 50-63, 73-84, which is why it is not 400. The soft limit bounds the Go
// runtime's memory under any load: as it nears the limit, collections come sooner than the
// percentage alone would make them.
const (
	gcPercent   = 200
	memoryLimit = 64 << 20 // all of the Go runtime's memory, a soft limit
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
