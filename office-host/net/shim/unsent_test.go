package main

// What a channel reports as queued: the bytes not yet handed to the network, not those on their way
// and unacknowledged. The viewer here stops sending anything once the channel is open (its socket
// drops every packet it writes), so nothing the office sends after that is ever acknowledged: pion's
// own count keeps all of it, and what we report drops to what the congestion window holds back.
// Runs on loopback only: CTest starts it inside a loopback-only namespace (tools/netns-run).

import (
	"errors"
	"net"
	"sync/atomic"
	"testing"
	"time"

	"github.com/pion/ice/v4"
	"github.com/pion/webrtc/v4"
)

// mutedConn passes everything until muted, then swallows what is written to it.
type mutedConn struct {
	net.PacketConn
	muted atomic.Bool
}

func (c *mutedConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	if c.muted.Load() {
		return len(b), nil
	}
	return c.PacketConn.WriteTo(b, addr)
}

// connectMutable joins an office peer made by newPeer and a pion viewer whose socket can be muted,
// and returns them once the office's "screen" channel is open.
func connectMutable(t *testing.T) (*peer, *webrtc.DataChannel, *mutedConn) {
	t.Helper()
	office, err := newPeer(webrtc.Configuration{}, false)
	if err != nil {
		t.Fatal(err)
	}
	peers.remove(office.handle)
	t.Cleanup(office.shutdown)

	socket, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	conn := &mutedConn{PacketConn: socket}
	mux := ice.NewUDPMuxDefault(ice.UDPMuxParams{UDPConn: conn})
	t.Cleanup(func() { _ = mux.Close() })
	var settings webrtc.SettingEngine
	settings.LoggerFactory = quietLogs
	settings.SetIncludeLoopbackCandidate(true)
	settings.SetICEUDPMux(mux)
	viewer, err := webrtc.NewAPI(webrtc.WithSettingEngine(settings)).NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = viewer.Close() })
	// A channel nobody takes is closed by pion: the viewer takes it and reads nothing from it.
	viewer.OnDataChannel(func(*webrtc.DataChannel) {})

	screen, err := office.pc.CreateDataChannel("screen", nil)
	if err != nil {
		t.Fatal(err)
	}
	opened := make(chan struct{})
	screen.OnOpen(func() { close(opened) })

	// Whole descriptions with every candidate in them: this test is about sending, not trickling.
	offer, err := office.pc.CreateOffer(nil)
	if err != nil {
		t.Fatal(err)
	}
	gathered := webrtc.GatheringCompletePromise(office.pc)
	if s := office.setLocal(offer); s.err != nil {
		t.Fatal(s.err)
	}
	<-gathered
	if err := viewer.SetRemoteDescription(*office.pc.LocalDescription()); err != nil {
		t.Fatal(err)
	}
	answer, err := viewer.CreateAnswer(nil)
	if err != nil {
		t.Fatal(err)
	}
	gathered = webrtc.GatheringCompletePromise(viewer)
	if err := viewer.SetLocalDescription(answer); err != nil {
		t.Fatal(err)
	}
	<-gathered
	if s := office.setRemote(*viewer.LocalDescription()); s.err != nil {
		t.Fatal(s.err)
	}
	select {
	case <-opened:
	case <-time.After(joinPatience):
		t.Fatal("the screen channel did not open")
	}
	return office, screen, conn
}

// waitFor polls cond for up to two seconds.
func waitFor(cond func() bool) error {
	for deadline := time.Now().Add(2 * time.Second); time.Now().Before(deadline); time.Sleep(5 * time.Millisecond) {
		if cond() {
			return nil
		}
	}
	return errors.New("timed out")
}

func TestUnsentAmountLeavesOutWhatIsInFlight(t *testing.T) {
	office, screen, viewerSocket := connectMutable(t)
	if err := waitFor(func() bool { return screen.BufferedAmount() == 0 }); err != nil {
		t.Fatalf("the channel did not start empty: %d bytes", screen.BufferedAmount())
	}
	viewerSocket.muted.Store(true)

	// Less than any congestion window the office starts with: all of it goes out at once.
	small := make([]byte, 4000)
	if err := screen.Send(small); err != nil {
		t.Fatal(err)
	}
	if err := waitFor(func() bool { return unsentAmount(office.pc, screen) == 0 }); err != nil {
		t.Fatalf("a message the window let out still counts as queued: %d bytes", unsentAmount(office.pc, screen))
	}
	if got := screen.BufferedAmount(); got != uint64(len(small)) {
		t.Fatalf("pion counts %d bytes, want all %d still unacknowledged (is the viewer really muted?)", got, len(small))
	}

	// Far more than the window: what it holds back still counts, and only that.
	big := make([]byte, 200000)
	if err := screen.Send(big); err != nil {
		t.Fatal(err)
	}
	window := uint64(office.pc.SCTP().Stats().CongestionWindow)
	unsent, queued := unsentAmount(office.pc, screen), screen.BufferedAmount()
	if queued != uint64(len(small)+len(big)) {
		t.Fatalf("pion counts %d bytes, want %d", queued, len(small)+len(big))
	}
	if unsent == 0 || unsent >= queued {
		t.Fatalf("%d bytes reported unsent of %d queued with a window of %d", unsent, queued, window)
	}
}
