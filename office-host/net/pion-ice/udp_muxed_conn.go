// SPDX-FileCopyrightText: 2026 The Pion community <https://pion.ly>
// SPDX-License-Identifier: MIT

package ice

import (
	"context"
	"io"
	"net"
	"net/netip"
	"slices"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/logging"
)

type udpMuxedConnParams struct {
	Mux        *UDPMuxDefault
	BufferPool *sync.Pool
	Key        string
	LocalAddr  net.Addr
	Logger     logging.LeveledLogger
}

// udpMuxedConn represents a logical packet conn for a single remote as identified by ufrag.
type udpMuxedConn struct {
	muxReaders
	params *udpMuxedConnParams
	// Remote addresses that we have sent to on this conn
	addresses []netip.AddrPort

	// FIFO queue holding incoming packets
	bufHead, bufTail *bufferHolder
	notify           chan struct{}
	closedChan       chan struct{}

	readWaiting atomic.Int32
	closed      bool
	mu          sync.Mutex

	// refs counts outstanding sharedPacketConn wrappers handed out by the mux.
	refs atomic.Int32

	activeWrites atomic.Int32
}

func newUDPMuxedConn(params *udpMuxedConnParams) *udpMuxedConn {
	return &udpMuxedConn{
		params:     params,
		notify:     make(chan struct{}, 1),
		closedChan: make(chan struct{}),
	}
}

func (c *udpMuxedConn) ReadFrom(b []byte) (int, net.Addr, error) {
	return c.readFromContext(context.Background(), b)
}

func (c *udpMuxedConn) ReadFromAddrPort(b []byte) (int, netip.AddrPort, error) {
	return c.readFromAddrPortContext(context.Background(), b)
}

func (c *udpMuxedConn) readFromContext(ctx context.Context, b []byte) (int, net.Addr, error) {
	n, addrPort, udpAddr, err := c.readPacket(ctx, b)
	if udpAddr != nil {
		return n, udpAddr, err
	}

	var rAddr net.Addr
	if addrPort.IsValid() {
		rAddr = net.UDPAddrFromAddrPort(addrPort)
	}

	return n, rAddr, err
}

func (c *udpMuxedConn) readFromAddrPortContext(ctx context.Context, b []byte) (int, netip.AddrPort, error) {
	n, addrPort, _, err := c.readPacket(ctx, b)

	return n, addrPort, err
}

func (c *udpMuxedConn) readPacket(
	ctx context.Context,
	b []byte,
) (n int, addrPort netip.AddrPort, udpAddr *net.UDPAddr, err error) {
	for {
		c.mu.Lock()
		if c.bufTail != nil {
			pkt := c.bufTail
			c.bufTail = pkt.next

			if pkt == c.bufHead {
				c.bufHead = nil
			}
			c.mu.Unlock()

			if len(b) < len(pkt.buf) {
				err = io.ErrShortBuffer
			} else {
				n = copy(b, pkt.buf)
				addrPort = pkt.sourceAddrPort
				udpAddr = pkt.sourceAddr
			}

			pkt.reset()
			c.params.BufferPool.Put(pkt)

			return n, addrPort, udpAddr, err
		}

		if c.closed {
			c.mu.Unlock()

			return 0, netip.AddrPort{}, nil, io.EOF
		}

		c.readWaiting.Add(1)
		c.mu.Unlock()

		select {
		case <-c.notify:
		case <-c.closedChan:
			err = io.EOF

		case <-ctx.Done():
			err = ctx.Err()
		}

		c.readWaiting.Add(-1)

		if err != nil {
			return 0, netip.AddrPort{}, nil, err
		}
	}
}

func (c *udpMuxedConn) WriteTo(buf []byte, rAddr net.Addr) (n int, err error) {
	c.activeWrites.Add(1)
	defer c.activeWrites.Add(-1)

	if c.isClosed() {
		return 0, io.ErrClosedPipe
	}
	// Each time we write to a new address, we'll register it with the mux
	netUDPAddr, ok := rAddr.(*net.UDPAddr)
	if !ok {
		return 0, errFailedToCastUDPAddr
	}

	if netUDPAddr.Port < 0 || netUDPAddr.Port > 0xFFFF {
		return 0, ErrPort
	}
	addrPort := netUDPAddr.AddrPort()
	if !addrPort.IsValid() {
		return 0, errInvalidIPAddress
	}
	c.registerAddress(canonicalAddrPort(addrPort))

	return c.params.Mux.writeTo(buf, rAddr)
}

func (c *udpMuxedConn) WriteToAddrPort(buf []byte, rAddr netip.AddrPort) (n int, err error) {
	c.activeWrites.Add(1)
	defer c.activeWrites.Add(-1)

	if c.isClosed() {
		return 0, io.ErrClosedPipe
	}
	if !rAddr.IsValid() {
		return 0, errInvalidIPAddress
	}
	c.registerAddress(canonicalAddrPort(rAddr))

	return c.params.Mux.writeToUDPAddrPort(buf, rAddr)
}

// registerAddress registers addr with the mux the first time this conn
// writes to it.
func (c *udpMuxedConn) registerAddress(addr netip.AddrPort) {
	if !c.containsAddress(addr) {
		c.addAddress(addr)
	}
}

func (c *udpMuxedConn) LocalAddr() net.Addr {
	return c.params.LocalAddr
}

func (c *udpMuxedConn) SetDeadline(time.Time) error {
	return nil
}

func (c *udpMuxedConn) SetReadDeadline(time.Time) error {
	return nil
}

func (c *udpMuxedConn) SetWriteDeadline(time.Time) error {
	return nil
}

func (c *udpMuxedConn) abortWrite() error { //nolint:unparam // Required by writeAborter; the watchdog logs errors.
	c.params.Mux.scheduleWriteAbort(&c.activeWrites)

	return nil
}

func (c *udpMuxedConn) CloseChannel() <-chan struct{} {
	return c.closedChan
}

func (c *udpMuxedConn) Close() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	if !c.closed {
		for pkt := c.bufTail; pkt != nil; {
			next := pkt.next

			pkt.reset()
			c.params.BufferPool.Put(pkt)

			pkt = next
		}
		c.bufHead = nil
		c.bufTail = nil

		c.closed = true
		close(c.closedChan)
	}

	return nil
}

func (c *udpMuxedConn) isClosed() bool {
	c.mu.Lock()
	defer c.mu.Unlock()

	return c.closed
}

func (c *udpMuxedConn) getAddresses() []netip.AddrPort {
	c.mu.Lock()
	defer c.mu.Unlock()
	addresses := make([]netip.AddrPort, len(c.addresses))
	copy(addresses, c.addresses)

	return addresses
}

func (c *udpMuxedConn) addAddress(addr netip.AddrPort) {
	c.mu.Lock()
	c.addresses = append(c.addresses, addr)
	c.mu.Unlock()

	// Map it on mux
	c.params.Mux.registerConnForAddress(c, addr)
}

func (c *udpMuxedConn) removeAddress(addr netip.AddrPort) {
	c.mu.Lock()
	defer c.mu.Unlock()

	newAddresses := make([]netip.AddrPort, 0, len(c.addresses))
	for _, a := range c.addresses {
		if a != addr {
			newAddresses = append(newAddresses, a)
		}
	}

	c.addresses = newAddresses
}

func (c *udpMuxedConn) containsAddress(addr netip.AddrPort) bool {
	c.mu.Lock()
	defer c.mu.Unlock()

	return slices.Contains(c.addresses, addr)
}

func (c *udpMuxedConn) writePacket(
	data []byte,
	sourceAddrPort netip.AddrPort,
	sourceAddr *net.UDPAddr,
) error {
	pkt := c.params.BufferPool.Get().(*bufferHolder) //nolint:forcetypeassert
	if cap(pkt.buf) < len(data) {
		c.params.BufferPool.Put(pkt)

		return io.ErrShortBuffer
	}

	pkt.buf = append(pkt.buf[:0], data...)
	pkt.sourceAddrPort = sourceAddrPort
	pkt.sourceAddr = sourceAddr

	c.mu.Lock()
	if c.closed {
		c.mu.Unlock()

		pkt.reset()
		c.params.BufferPool.Put(pkt)

		return io.ErrClosedPipe
	}

	if c.bufHead != nil {
		c.bufHead.next = pkt
	}
	c.bufHead = pkt

	if c.bufTail == nil {
		c.bufTail = pkt
	}

	notify := c.readWaiting.Load() > 0
	c.mu.Unlock()

	if notify {
		select {
		case c.notify <- struct{}{}:
		default:
		}
	}

	return nil
}
