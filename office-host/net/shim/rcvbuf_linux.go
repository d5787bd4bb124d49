package main

import (
	"net"
	"syscall"
)

// setReceiveBuffer asks for size bytes. SO_RCVBUFFORCE goes past the system's cap
// (net.core.rmem_max, often 208 KiB) when the process may; otherwise the capped request stands.
func setReceiveBuffer(conn *net.UDPConn, size int) {
	if raw, err := conn.SyscallConn(); err == nil {
		var forceErr error
		if err := raw.Control(func(fd uintptr) {
			forceErr = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUFFORCE, size)
		}); err == nil && forceErr == nil {
			return
		}
	}
	_ = conn.SetReadBuffer(size)
}
