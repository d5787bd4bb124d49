package main

// The UDP socket of a peer connection: one dual-stack socket per connection with a large receive
// buffer, under pion's mux, announcing the host addresses we choose.

import (
	"fmt"
	"net"
	"sort"

	"github.com/pion/ice/v4"
	"github.com/pion/transport/v5"
)

// Each connection's UDP socket gets a receive buffer this large: with the default one, a screen
// stream drops packets and runs at a third of the throughput.
const muxReceiveBuffer = 4 << 20

// network is the connection's view of the interfaces, read once for it (see newPeer).
func newHostMux(network transport.Net) (*hostMux, error) {
	conn, err := net.ListenUDP("udp", &net.UDPAddr{})
	if err != nil {
		return nil, fmt.Errorf("webrtc: open UDP socket: %w", err)
	}
	setReceiveBuffer(conn, muxReceiveBuffer)
	return &hostMux{
		UDPMuxDefault: ice.NewUDPMuxDefault(ice.UDPMuxParams{Logger: quietLogs.NewLogger("ice"), UDPConn: conn,
			Net: network}),
		addrs: hostAddresses(network, conn.LocalAddr().(*net.UDPAddr).Port),
	}, nil
}

// hostMux is pion's mux on one dual-stack socket, announcing the addresses we choose: pion's own
// list drops ::1 (it takes it for an IPv4-compatible address).
type hostMux struct {
	*ice.UDPMuxDefault
	addrs []net.Addr
}

func (m *hostMux) GetListenAddresses() []net.Addr { return m.addrs }

// hostAddresses lists the addresses of the interfaces that are up, loopback included, with the
// socket's port: IPv4, and IPv6 except link-local (which needs a zone ICE cannot carry).
func hostAddresses(network transport.Net, port int) []net.Addr {
	var ips []net.IP
	ifaces, _ := network.Interfaces()
	for _, iface := range ifaces {
		if iface.Flags&net.FlagUp == 0 {
			continue
		}
		addrs, err := iface.Addrs()
		if err != nil {
			continue
		}
		for _, a := range addrs {
			var ip net.IP
			switch a := a.(type) {
			case *net.IPNet:
				ip = a.IP
			case *net.IPAddr:
				ip = a.IP
			}
			if ip == nil || ip.IsLinkLocalUnicast() || ip.IsUnspecified() || ip.IsMulticast() {
				continue
			}
			if ip4 := ip.To4(); ip4 != nil {
				ip = ip4
			}
			ips = append(ips, ip)
		}
	}
	// IPv4 first, as browsers list them; the order is otherwise the system's.
	sort.SliceStable(ips, func(i, j int) bool { return len(ips[i]) < len(ips[j]) })
	out := make([]net.Addr, 0, len(ips))
	for _, ip := range ips {
		out = append(out, &net.UDPAddr{IP: ip, Port: port})
	}
	return out
}
