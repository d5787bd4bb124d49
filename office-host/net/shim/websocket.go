package main

// #include "cgo.h"
import "C"

import (
	"context"
	"crypto/tls"
	"errors"
	"fmt"
	"net"
	"net/http"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// A client connection. gorilla allows one reader and one writer at a time: the mutexes make any
// number of callers safe. raw is the TCP connection under TLS (or to the proxy): closing it
// drops everything at once, with neither a close frame nor a TLS alert that could block.
type wsConn struct {
	conn    *websocket.Conn
	raw     net.Conn
	readMu  sync.Mutex
	writeMu sync.Mutex
	closed  atomic.Bool
	readErr status // a failed read is final: gorilla must not be read again
}

var websockets handleTable[*wsConn]

// A write that has not gone out within this time means the gateway (or a proxy) stopped reading:
// the connection is dropped, so the reader fails too and the host reconnects. Generous enough for a
// signaling message over a slow link; far shorter than a stall the host would otherwise never end.
const wsWriteTimeout = 15 * time.Second

// writeTimeout is wsWriteTimeout unless a test shortened it, in nanoseconds.
var writeTimeout atomic.Int64

func init() { writeTimeout.Store(int64(wsWriteTimeout)) }

//export qvaWsSetWriteTimeoutForTesting
func qvaWsSetWriteTimeoutForTesting(millis C.int64_t) {
	d := time.Duration(millis) * time.Millisecond
	if d <= 0 {
		d = wsWriteTimeout
	}
	writeTimeout.Store(int64(d))
}

//export qvaWsDial
func qvaWsDial(curl *C.qvaCChar, cheaders *C.qvaCChar, handshakeTimeoutMillis C.int64_t, ws *C.qvaHandle,
	errOut **C.char) C.int {
	if ws == nil {
		return failed(C.QVA_ERROR, errors.New("no place for the handle")).report(errOut)
	}
	*ws = 0
	w, st := wsDial(goString(curl), goString(cheaders), time.Duration(handshakeTimeoutMillis)*time.Millisecond)
	if st.code == C.QVA_OK {
		*ws = C.qvaHandle(websockets.add(w))
	}
	return st.report(errOut)
}

func wsDial(rawURL, headerText string, timeout time.Duration) (*wsConn, status) {
	if timeout <= 0 {
		return nil, failed(C.QVA_ERROR, errors.New("invalid handshake time-out"))
	}
	headers, err := parseHeaders(headerText)
	if err != nil {
		return nil, failed(C.QVA_ERROR, err)
	}
	header := http.Header{}
	for _, h := range headers {
		header.Add(h[0], h[1])
	}
	var rawMu sync.Mutex
	var raw net.Conn
	dialer := websocket.Dialer{
		Proxy:            http.ProxyFromEnvironment,
		HandshakeTimeout: timeout,
		TLSClientConfig:  &tls.Config{MinVersion: tls.VersionTLS12},
		NetDialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			c, err := (&net.Dialer{}).DialContext(ctx, network, addr)
			if err == nil {
				rawMu.Lock()
				raw = c
				rawMu.Unlock()
			}
			return c, err
		},
	}
	conn, resp, err := dialer.Dial(rawURL, header)
	if err != nil {
		if errors.Is(err, websocket.ErrBadHandshake) && resp != nil {
			err = fmt.Errorf("%w (HTTP status %d)", err, resp.StatusCode)
		}
		return nil, classify(err)
	}
	rawMu.Lock()
	defer rawMu.Unlock()
	if raw == nil {
		raw = conn.UnderlyingConn()
	}
	return &wsConn{conn: conn, raw: raw}, ok
}

//export qvaWsReadText
func qvaWsReadText(h C.qvaHandle, maxBytes C.size_t, message *C.qvaBytes, errOut **C.char) C.int {
	if message != nil {
		toC(nil, message)
	}
	w, found := websockets.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	data, st := w.readText(maxBytes)
	if st.code == C.QVA_OK && message != nil {
		toC(data, message)
	}
	return st.report(errOut)
}

func (w *wsConn) readText(maxBytes C.size_t) ([]byte, status) {
	if maxBytes == 0 {
		return nil, failed(C.QVA_ERROR, errors.New("invalid message size limit"))
	}
	w.readMu.Lock()
	defer w.readMu.Unlock()
	if w.readErr.code != C.QVA_OK {
		return nil, w.readErr
	}
	// gorilla checks the limit against frame headers, before it buffers the payload.
	w.conn.SetReadLimit(limitInt64(maxBytes))
	for {
		kind, data, err := w.conn.ReadMessage()
		if err != nil {
			w.readErr = w.readFailure(err)
			return nil, w.readErr
		}
		// A binary message is no message of ours: skipped like any other malformed one, the
		// connection stays.
		if kind == websocket.TextMessage {
			return data, ok
		}
	}
}

func (w *wsConn) readFailure(err error) status {
	if w.closed.Load() {
		return failed(C.QVA_CLOSED, net.ErrClosed)
	}
	if errors.Is(err, websocket.ErrReadLimit) {
		// gorilla has sent the 1009 close frame; the connection is of no further use.
		w.drop()
		return failed(C.QVA_TOO_LARGE, err)
	}
	return classify(err)
}

//export qvaWsWriteText
func qvaWsWriteText(h C.qvaHandle, data *C.qvaCChar, n C.size_t, errOut **C.char) C.int {
	w, found := websockets.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	return w.writeText(cView(data, n)).report(errOut)
}

func (w *wsConn) writeText(data []byte) status {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	if w.closed.Load() {
		return failed(C.QVA_CLOSED, net.ErrClosed)
	}
	// gorilla makes a write that failed (a missed deadline too) fail for ever after, and the peer
	// has stopped reading: drop the connection, which also ends a read blocked on it.
	w.conn.SetWriteDeadline(time.Now().Add(time.Duration(writeTimeout.Load())))
	// WriteMessage copies into its own buffer to mask a client's frames: the view may go after the call.
	if err := w.conn.WriteMessage(websocket.TextMessage, data); err != nil {
		if w.closed.Load() {
			return failed(C.QVA_CLOSED, net.ErrClosed)
		}
		w.drop()
		return classify(err)
	}
	return ok
}

//export qvaWsClose
func qvaWsClose(h C.qvaHandle) {
	if w, found := websockets.remove(int64(h)); found {
		w.drop()
	}
}

func (w *wsConn) drop() {
	w.closed.Store(true)
	w.raw.Close()
}
