// The Go side of the net layer, built as a C archive: HTTPS POSTs (http.go), WebSocket client
// connections (websocket.go), and WebRTC peer connections (peer.go), their data channels
// (channel.go), UDP sockets (udpmux.go) and the little the shim reads from session descriptions
// (sdp.go). No protocol of ours lives here: the gateway's and the viewer's messages are C++'s. What
// Go does decide is transport policy: no redirects, write deadlines, time-outs and size bounds,
// the host addresses announced, candidate checks as a browser makes them, the order in which
// events reach C, and refusing channels a viewer opens.
package main

/*
#cgo CFLAGS: -I${SRCDIR}/..
#include "cgo.h"
*/
import "C"

import (
	"context"
	"errors"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"unsafe"
)

func main() {}

//export qvaFree
func qvaFree(p unsafe.Pointer) {
	C.free(p)
}

// status is what a call reports to C, with the error text for anything but qvaOK.
type status struct {
	code C.int
	err  error
}

var ok = status{code: C.QVA_OK}

func failed(code C.int, err error) status { return status{code: code, err: err} }

// classify tells time-outs apart from other failures.
func classify(err error) status {
	var ne net.Error
	if errors.Is(err, context.DeadlineExceeded) || (errors.As(err, &ne) && ne.Timeout()) {
		return failed(C.QVA_TIMEOUT, err)
	}
	return failed(C.QVA_ERROR, err)
}

// report writes the error text for C and returns the code.
func (s status) report(errOut **C.char) C.int {
	if errOut != nil {
		*errOut = nil
		if s.code != C.QVA_OK && s.err != nil {
			*errOut = C.CString(s.err.Error())
		}
	}
	return s.code
}

// toC copies bytes into C heap memory for the caller to free.
func toC(b []byte, out *C.qvaBytes) {
	out.data, out.len = nil, 0
	if len(b) > 0 {
		out.data = (*C.char)(C.CBytes(b))
		out.len = C.size_t(len(b))
	}
}

// cView is a view of caller memory valid for the duration of the call only.
func cView(p *C.qvaCChar, n C.size_t) []byte {
	if p == nil || n == 0 {
		return nil
	}
	return unsafe.Slice((*byte)(unsafe.Pointer(p)), int(n))
}

func goString(p *C.qvaCChar) string {
	if p == nil {
		return ""
	}
	return C.GoString((*C.char)(p))
}

// parseHeaders reads "Name: value" lines. Errors name the header, never its value.
func parseHeaders(text string) ([][2]string, error) {
	var out [][2]string
	for _, line := range strings.Split(text, "\n") {
		line = strings.TrimSuffix(line, "\r")
		if line == "" {
			continue
		}
		name, value, found := strings.Cut(line, ":")
		name = strings.TrimSpace(name)
		if !found || name == "" {
			return nil, errors.New("malformed header line")
		}
		out = append(out, [2]string{name, strings.TrimSpace(value)})
	}
	return out, nil
}

// limitInt64 turns a C size into a limit Go can add one to.
func limitInt64(n C.size_t) int64 {
	const most = int64(^uint64(0)>>1) - 1
	if uint64(n) > uint64(most) {
		return most
	}
	return int64(n)
}

// Every object C can name (WebSocket, peer connection, data channel) takes its handle from this one
// counter, so a handle is never valid in two tables: one of the wrong kind is simply unknown.
var lastHandle atomic.Int64

// A table of open objects of one kind behind integer handles; C never holds a Go pointer.
type handleTable[T any] struct {
	mu sync.Mutex
	m  map[int64]T
}

func (t *handleTable[T]) add(v T) int64 {
	h := lastHandle.Add(1)
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.m == nil {
		t.m = make(map[int64]T)
	}
	t.m[h] = v
	return h
}

func (t *handleTable[T]) get(h int64) (T, bool) {
	t.mu.Lock()
	defer t.mu.Unlock()
	v, found := t.m[h]
	return v, found
}

func (t *handleTable[T]) remove(h int64) (T, bool) {
	t.mu.Lock()
	defer t.mu.Unlock()
	v, found := t.m[h]
	delete(t.m, h)
	return v, found
}

func (t *handleTable[T]) size() int {
	t.mu.Lock()
	defer t.mu.Unlock()
	return len(t.m)
}
