//go:build !linux

package main

import "net"

// setReceiveBuffer asks for size bytes; Windows grants it.
func setReceiveBuffer(conn *net.UDPConn, size int) {
	_ = conn.SetReadBuffer(size)
}
