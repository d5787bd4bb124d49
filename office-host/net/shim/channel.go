package main

// Data channels: the ones C creates, and those the other side opens on a connection that accepts
// them. Go holds each channel's events until C has put its handlers in place, and hands them to C
// one at a time: open first, then the messages in order, then one close.

// #include "cgo.h"
import "C"

import (
	"errors"
	"fmt"
	"net"
	"sync"
	"unsafe"

	"github.com/pion/webrtc/v4"
)

var channels handleTable[*channel]

// A data channel. Its events go to C one at a time, open first and close last.
type channel struct {
	handle  int64
	dc      *webrtc.DataChannel
	owner   *peer
	started chan struct{} // closed once C has its handlers in place
	startMu sync.Once

	mu             sync.Mutex
	opened, closed bool
}

// onChannel is the preamble of every call on a channel: an unknown handle is QVA_CLOSED.
func onChannel(h C.qvaHandle, errOut **C.char, f func(*channel) status) C.int {
	ch, found := channels.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	return f(ch).report(errOut)
}

// remoteChannel runs before pion delivers any event of dc, and pion waits for it.
func (p *peer) remoteChannel(dc *webrtc.DataChannel) {
	if !p.acceptRemote {
		refuse(dc)
		return
	}
	ch, registered := p.addChannel(dc)
	if !registered {
		return
	}
	label := C.CString(dc.Label())
	defer C.free(unsafe.Pointer(label))
	ordered := C.int(0)
	if dc.Ordered() {
		ordered = 1
	}
	p.deliver(func() { C.qvaRtcEmitDataChannel(C.qvaHandle(p.handle), C.qvaHandle(ch.handle), label, ordered) })
	ch.start()
}

// refuse closes a channel the other side opened as soon as pion has opened it (pion starts its
// reader only then), so that its reader ends and its buffer goes back; C never hears of it.
func refuse(dc *webrtc.DataChannel) {
	dc.OnOpen(func() { dc.Close() })
}

// addChannel registers dc under a new handle, unless the connection is shutting down: then dc is
// closed and nothing is registered, so no handle outlives its connection.
func (p *peer) addChannel(dc *webrtc.DataChannel) (*channel, bool) {
	ch := &channel{dc: dc, owner: p, started: make(chan struct{})}
	p.channelsMu.Lock()
	if p.shut {
		p.channelsMu.Unlock()
		dc.Close()
		return nil, false
	}
	ch.handle = channels.add(ch)
	p.channels = append(p.channels, ch)
	p.channelsMu.Unlock()
	dc.OnOpen(func() { ch.event(func() { ch.open() }) })
	dc.OnMessage(func(m webrtc.DataChannelMessage) { ch.event(func() { ch.message(m) }) })
	dc.OnClose(func() { ch.event(func() { ch.finish() }) })
	return ch, true
}

func (ch *channel) start() { ch.startMu.Do(func() { close(ch.started) }) }

// event waits until C has the channel's handlers (or the connection is closing), then runs f
// under the channel's lock, so the channel's events reach C one at a time.
func (ch *channel) event(f func()) {
	select {
	case <-ch.started:
	case <-ch.owner.closing:
		select {
		case <-ch.started:
		default:
			return
		}
	}
	ch.mu.Lock()
	defer ch.mu.Unlock()
	f()
}

// open, message and finish run under ch.mu. pion may report a message before the open that
// goroutine scheduling delays: the first event of a channel that is not a close opens it.
func (ch *channel) open() {
	if ch.opened || ch.closed {
		return
	}
	ch.opened = true
	ch.owner.deliver(func() { C.qvaRtcEmitChannelOpen(C.qvaHandle(ch.handle)) })
}

func (ch *channel) message(m webrtc.DataChannelMessage) {
	if ch.closed {
		return
	}
	ch.open()
	binary := C.int(1)
	if m.IsString {
		binary = 0
	}
	var data *C.char
	if len(m.Data) > 0 {
		// Go memory without Go pointers in it, read by C during the call only.
		data = (*C.char)(unsafe.Pointer(&m.Data[0]))
	}
	ch.owner.deliver(func() { C.qvaRtcEmitChannelMessage(C.qvaHandle(ch.handle), binary, data, C.size_t(len(m.Data))) })
}

func (ch *channel) finish() {
	if ch.closed {
		return
	}
	ch.closed = true
	ch.owner.deliver(func() { C.qvaRtcEmitChannelClose(C.qvaHandle(ch.handle)) })
}

//export qvaPcCreateDataChannel
func qvaPcCreateDataChannel(h C.qvaHandle, label *C.qvaCChar, out *C.qvaHandle, errOut **C.char) C.int {
	if out == nil {
		return failed(C.QVA_ERROR, errors.New("no place for the handle")).report(errOut)
	}
	*out = 0
	return onPeer(h, errOut, func(p *peer) status {
		dc, err := p.pc.CreateDataChannel(goString(label), nil)
		if err != nil {
			return failed(C.QVA_ERROR, fmt.Errorf("webrtc: %w", err))
		}
		ch, registered := p.addChannel(dc)
		if !registered {
			return failed(C.QVA_CLOSED, net.ErrClosed)
		}
		*out = C.qvaHandle(ch.handle)
		return ok
	})
}

//export qvaDcStartEvents
func qvaDcStartEvents(h C.qvaHandle) {
	if ch, found := channels.get(int64(h)); found {
		ch.start()
	}
}

var errTooLarge = errors.New("message larger than the other side takes")

// fits refuses a message over the channel's limit before pion sees it: pion checks only the
// other side's named size, not our cap.
func (ch *channel) fits(n C.size_t) error {
	if limit := ch.maxMessageSize(); int(n) > limit {
		return fmt.Errorf("%w (%d bytes, at most %d)", errTooLarge, int(n), limit)
	}
	return nil
}

//export qvaDcSendText
func qvaDcSendText(h C.qvaHandle, data *C.qvaCChar, n C.size_t, errOut **C.char) C.int {
	return send(h, errOut, func(ch *channel) error {
		if err := ch.fits(n); err != nil {
			return err
		}
		return ch.dc.SendText(string(cView(data, n))) // string() copies
	})
}

//export qvaDcSendBinary
func qvaDcSendBinary(h C.qvaHandle, data *C.qvaCChar, n C.size_t, errOut **C.char) C.int {
	return send(h, errOut, func(ch *channel) error {
		if err := ch.fits(n); err != nil {
			return err
		}
		// The view goes with the call, and needs no copy of ours: SCTP cuts every message into
		// fragments of its own before Send returns (its packetize copies them, for retransmission).
		return ch.dc.Send(cView(data, n))
	})
}

//export qvaDcSendBinaryBatch
func qvaDcSendBinaryBatch(h C.qvaHandle, data *C.qvaCChar, lens *C.qvaCSize, count C.size_t, errOut **C.char) C.int {
	return send(h, errOut, func(ch *channel) error {
		if count == 0 {
			return nil
		}
		next := unsafe.Pointer(data)
		for _, n := range unsafe.Slice(lens, int(count)) {
			if err := ch.fits(n); err != nil {
				return err
			}
			if err := ch.dc.Send(cView((*C.qvaCChar)(next), n)); err != nil { // no copy: as in qvaDcSendBinary
				return err
			}
			next = unsafe.Add(next, uintptr(n))
		}
		return nil
	})
}

func send(h C.qvaHandle, errOut **C.char, f func(*channel) error) C.int {
	return onChannel(h, errOut, func(ch *channel) status {
		if err := f(ch); err != nil {
			if ch.dc.ReadyState() == webrtc.DataChannelStateClosed {
				return failed(C.QVA_CLOSED, fmt.Errorf("webrtc: send: %w", err))
			}
			return failed(C.QVA_ERROR, fmt.Errorf("webrtc: send: %w", err))
		}
		return ok
	})
}

//export qvaDcBufferedAmount
func qvaDcBufferedAmount(h C.qvaHandle) C.size_t {
	ch, found := channels.get(int64(h))
	if !found {
		return 0
	}
	return C.size_t(unsentAmount(ch.owner.pc, ch.dc))
}

// unsentAmount is what the channel holds that has not yet gone to the network. pion's own count
// keeps every byte until the viewer acknowledges it, so on a long link it also counts about a round
// trip of bytes already on their way, and a brake on it leaves the link idle between messages. What
// is in flight fits in the association's congestion window, so the bytes beyond the window have not
// been sent. The window is shared by the channels, so this never counts more than is queued, and
// counts less by at most what other channels have in flight.
func unsentAmount(pc *webrtc.PeerConnection, dc *webrtc.DataChannel) uint64 {
	queued := dc.BufferedAmount()
	transport := pc.SCTP()
	if transport == nil {
		return queued
	}
	return queued - min(queued, uint64(transport.Stats().CongestionWindow))
}

// The largest message either side sends: what Chromium takes. A peer that names no size in its
// description takes 65,535 bytes (pion's association uses that then), and one that names more than
// the cap still gets no more from us.
const (
	maxMessageSizeCap     = 262144
	maxMessageSizeUnnamed = 65535
)

// maxMessageSize is the largest message the other side takes on ch's connection, capped: known
// once the SCTP association is up, and the unnamed size before.
func (ch *channel) maxMessageSize() int {
	size := maxMessageSizeUnnamed
	if transport := ch.owner.pc.SCTP(); transport != nil {
		if named := int(transport.GetCapabilities().MaxMessageSize); named > 0 {
			size = named
		}
	}
	return min(size, maxMessageSizeCap)
}

//export qvaDcMaxMessageSize
func qvaDcMaxMessageSize(h C.qvaHandle) C.size_t {
	ch, found := channels.get(int64(h))
	if !found {
		return maxMessageSizeUnnamed
	}
	return C.size_t(ch.maxMessageSize())
}

//export qvaDcReadyState
func qvaDcReadyState(h C.qvaHandle) C.int {
	ch, found := channels.get(int64(h))
	if !found {
		return C.QVA_DC_CLOSED
	}
	switch ch.dc.ReadyState() {
	case webrtc.DataChannelStateOpen:
		return C.QVA_DC_OPEN
	case webrtc.DataChannelStateClosing:
		return C.QVA_DC_CLOSING
	case webrtc.DataChannelStateClosed:
		return C.QVA_DC_CLOSED
	default:
		return C.QVA_DC_CONNECTING
	}
}

//export qvaDcClose
func qvaDcClose(h C.qvaHandle) {
	if ch, found := channels.get(int64(h)); found {
		ch.dc.Close()
	}
}
