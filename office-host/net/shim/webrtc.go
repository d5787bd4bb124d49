package main

// #include "cgo.h"
import "C"

import (
	"errors"
	"fmt"
	"io"
	"net"
	"sort"
	"sync"
	"unsafe"

	"github.com/pion/ice/v2"
	"github.com/pion/logging"
	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v3"
)

// Each connection's UDP socket gets a receive buffer this large: with the default one, a screen
// stream drops packets and runs at a third of the throughput.
const muxReceiveBuffer = 4 << 20

// pion and its parts log nowhere: our own logger decides what the program reports.
var quietLogs = &logging.DefaultLoggerFactory{Writer: io.Discard, DefaultLogLevel: logging.LogLevelDisabled,
	ScopeLevels: map[string]logging.LogLevel{}}

var (
	peers    handleTable[*peer]
	channels handleTable[*channel]
)

// A peer connection and what the shim keeps beside it.
type peer struct {
	handle int64
	pc     *webrtc.PeerConnection
	mux    ice.UDPMux

	// Closed when shutdown begins: channel events held for their handlers give up then.
	closing   chan struct{}
	closeOnce sync.Once

	// The local description's bundle section, for the candidates pion reports without it.
	descMu     sync.Mutex
	local      bundleSection
	localKnown bool
	remote     *remoteSections

	// pion reports states from goroutines that may run in any order: each report only says "the
	// state changed", and the current state is read here under stateMu, so reports never go back.
	stateMu   sync.Mutex
	lastState webrtc.PeerConnectionState

	// Every call into C holds deliverMu for reading; release takes it for writing, so nothing
	// reaches C after the connection has been reported released.
	deliverMu sync.RWMutex
	released  bool

	channelsMu sync.Mutex
	channels   []*channel
}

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

//export qvaPcCreate
func qvaPcCreate(servers *C.qvaCIceServer, serverCount C.size_t, out *C.qvaHandle, errOut **C.char) C.int {
	if out == nil {
		return failed(C.QVA_ERROR, errors.New("no place for the handle")).report(errOut)
	}
	*out = 0
	if C.qvaRtcCallbacksReady() == 0 {
		return failed(C.QVA_ERROR, errors.New("webrtc: no callbacks registered")).report(errOut)
	}
	var config webrtc.Configuration
	if serverCount > 0 {
		for _, s := range unsafe.Slice((*C.qvaIceServer)(unsafe.Pointer(servers)), int(serverCount)) {
			server := webrtc.ICEServer{Username: goString(s.username)}
			if s.urlCount > 0 {
				for _, u := range unsafe.Slice((**C.char)(unsafe.Pointer(s.urls)), int(s.urlCount)) {
					server.URLs = append(server.URLs, goString((*C.qvaCChar)(u)))
				}
			}
			// pion takes an empty password for a given one: leave it unset, so TURN without one fails.
			if credential := goString(s.credential); credential != "" {
				server.Credential = credential
				server.CredentialType = webrtc.ICECredentialTypePassword
			}
			config.ICEServers = append(config.ICEServers, server)
		}
	}
	p, err := newPeer(config)
	if err != nil {
		return failed(C.QVA_ERROR, err).report(errOut)
	}
	*out = C.qvaHandle(p.handle)
	return ok.report(errOut)
}

func newPeer(config webrtc.Configuration) (*peer, error) {
	conn, err := net.ListenUDP("udp", &net.UDPAddr{})
	if err != nil {
		return nil, fmt.Errorf("webrtc: open UDP socket: %w", err)
	}
	setReceiveBuffer(conn, muxReceiveBuffer)
	mux := &hostMux{
		UDPMuxDefault: ice.NewUDPMuxDefault(ice.UDPMuxParams{Logger: quietLogs.NewLogger("ice"), UDPConn: conn}),
		addrs:         hostAddresses(conn.LocalAddr().(*net.UDPAddr).Port),
	}

	var settings webrtc.SettingEngine
	settings.LoggerFactory = quietLogs
	settings.SetICEUDPMux(mux)
	settings.SetIncludeLoopbackCandidate(true)
	// Accept a peer-reflexive pair at once instead of waiting about a second for a better one.
	settings.SetPrflxAcceptanceMinWait(0)
	// Resolve the .local names browsers hand out, but announce our own addresses plainly.
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeQueryOnly)
	pc, err := webrtc.NewAPI(webrtc.WithSettingEngine(settings)).NewPeerConnection(config)
	if err != nil {
		mux.Close()
		return nil, fmt.Errorf("webrtc: %w", err)
	}

	p := &peer{pc: pc, mux: mux, closing: make(chan struct{}), lastState: webrtc.PeerConnectionStateNew}
	p.handle = peers.add(p)
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c != nil { // nil marks the end of gathering, which is not reported
			p.reportCandidate(c)
		}
	})
	pc.OnConnectionStateChange(func(webrtc.PeerConnectionState) { p.reportState() })
	pc.OnDataChannel(p.reportRemoteChannel)
	return p, nil
}

// deliver runs f (a call into C) unless the connection has been released.
func (p *peer) deliver(f func()) {
	p.deliverMu.RLock()
	defer p.deliverMu.RUnlock()
	if !p.released {
		f()
	}
}

func (p *peer) reportCandidate(c *webrtc.ICECandidate) {
	section, found := p.localSection()
	if !found {
		return // no local description: pion gathers only after one is set
	}
	text := C.CString(c.ToJSON().Candidate)
	defer C.free(unsafe.Pointer(text))
	mid := C.CString(section.mid)
	defer C.free(unsafe.Pointer(mid))
	var ufrag *C.char
	if section.ufrag != "" {
		ufrag = C.CString(section.ufrag)
		defer C.free(unsafe.Pointer(ufrag))
	}
	p.deliver(func() {
		C.qvaRtcEmitCandidate(C.qvaHandle(p.handle), text, mid, C.int32_t(section.index), ufrag)
	})
}

func (p *peer) localSection() (bundleSection, bool) {
	p.descMu.Lock()
	defer p.descMu.Unlock()
	if !p.localKnown {
		if desc := p.pc.LocalDescription(); desc != nil {
			p.local, p.localKnown = firstSection(desc.SDP)
		}
	}
	return p.local, p.localKnown
}

func (p *peer) reportState() {
	p.stateMu.Lock()
	defer p.stateMu.Unlock()
	state := p.pc.ConnectionState()
	if state == p.lastState {
		return
	}
	p.lastState = state
	p.deliver(func() { C.qvaRtcEmitState(C.qvaHandle(p.handle), peerStateCode(state)) })
}

func peerStateCode(s webrtc.PeerConnectionState) C.int {
	switch s {
	case webrtc.PeerConnectionStateConnecting:
		return C.QVA_PC_CONNECTING
	case webrtc.PeerConnectionStateConnected:
		return C.QVA_PC_CONNECTED
	case webrtc.PeerConnectionStateDisconnected:
		return C.QVA_PC_DISCONNECTED
	case webrtc.PeerConnectionStateFailed:
		return C.QVA_PC_FAILED
	case webrtc.PeerConnectionStateClosed:
		return C.QVA_PC_CLOSED
	default:
		return C.QVA_PC_NEW
	}
}

// reportRemoteChannel runs before pion delivers any event of dc, and pion waits for it.
func (p *peer) reportRemoteChannel(dc *webrtc.DataChannel) {
	ch := p.addChannel(dc)
	label := C.CString(dc.Label())
	defer C.free(unsafe.Pointer(label))
	ordered := C.int(0)
	if dc.Ordered() {
		ordered = 1
	}
	p.deliver(func() { C.qvaRtcEmitDataChannel(C.qvaHandle(p.handle), C.qvaHandle(ch.handle), label, ordered) })
	ch.start()
}

func (p *peer) addChannel(dc *webrtc.DataChannel) *channel {
	ch := &channel{dc: dc, owner: p, started: make(chan struct{})}
	ch.handle = channels.add(ch)
	p.channelsMu.Lock()
	p.channels = append(p.channels, ch)
	p.channelsMu.Unlock()
	dc.OnOpen(func() { ch.event(func() { ch.open() }) })
	dc.OnMessage(func(m webrtc.DataChannelMessage) { ch.event(func() { ch.message(m) }) })
	dc.OnClose(func() { ch.event(func() { ch.finish() }) })
	return ch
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
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	dc, err := p.pc.CreateDataChannel(goString(label), nil)
	if err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: %w", err)).report(errOut)
	}
	*out = C.qvaHandle(p.addChannel(dc).handle)
	return ok.report(errOut)
}

//export qvaDcStartEvents
func qvaDcStartEvents(h C.qvaHandle) {
	if ch, found := channels.get(int64(h)); found {
		ch.start()
	}
}

//export qvaPcCreateOffer
func qvaPcCreateOffer(h C.qvaHandle, sdpOut **C.char, errOut **C.char) C.int {
	return createDescription(h, sdpOut, errOut, func(pc *webrtc.PeerConnection) (webrtc.SessionDescription, error) {
		return pc.CreateOffer(nil)
	})
}

//export qvaPcCreateAnswer
func qvaPcCreateAnswer(h C.qvaHandle, sdpOut **C.char, errOut **C.char) C.int {
	return createDescription(h, sdpOut, errOut, func(pc *webrtc.PeerConnection) (webrtc.SessionDescription, error) {
		return pc.CreateAnswer(nil)
	})
}

func createDescription(h C.qvaHandle, sdpOut **C.char, errOut **C.char,
	create func(*webrtc.PeerConnection) (webrtc.SessionDescription, error)) C.int {
	if sdpOut == nil {
		return failed(C.QVA_ERROR, errors.New("no place for the description")).report(errOut)
	}
	*sdpOut = nil
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	desc, err := create(p.pc)
	if err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: %w", err)).report(errOut)
	}
	*sdpOut = C.CString(desc.SDP)
	return ok.report(errOut)
}

func sdpType(t C.int) (webrtc.SDPType, error) {
	switch t {
	case C.QVA_SDP_OFFER:
		return webrtc.SDPTypeOffer, nil
	case C.QVA_SDP_ANSWER:
		return webrtc.SDPTypeAnswer, nil
	}
	return 0, fmt.Errorf("webrtc: unknown description type %d", int(t))
}

//export qvaPcSetLocalDescription
func qvaPcSetLocalDescription(h C.qvaHandle, t C.int, csdp *C.qvaCChar, errOut **C.char) C.int {
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	typ, err := sdpType(t)
	if err != nil {
		return failed(C.QVA_ERROR, err).report(errOut)
	}
	text := goString(csdp)
	// Gathering starts inside SetLocalDescription: its candidates need the section known first.
	if section, found := firstSection(text); found {
		p.descMu.Lock()
		p.local, p.localKnown = section, true
		p.descMu.Unlock()
	}
	if err := p.pc.SetLocalDescription(webrtc.SessionDescription{Type: typ, SDP: text}); err != nil {
		p.descMu.Lock()
		p.localKnown = false
		p.descMu.Unlock()
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: set local description: %w", err)).report(errOut)
	}
	return ok.report(errOut)
}

//export qvaPcSetRemoteDescription
func qvaPcSetRemoteDescription(h C.qvaHandle, t C.int, csdp *C.qvaCChar, errOut **C.char) C.int {
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	typ, err := sdpType(t)
	if err != nil {
		return failed(C.QVA_ERROR, err).report(errOut)
	}
	text := goString(csdp)
	if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{Type: typ, SDP: text}); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: set remote description: %w", err)).report(errOut)
	}
	sections := readSections(text)
	p.descMu.Lock()
	p.remote = &sections
	p.descMu.Unlock()
	return ok.report(errOut)
}

//export qvaPcAddIceCandidate
func qvaPcAddIceCandidate(h C.qvaHandle, c *C.qvaCIceCandidate, errOut **C.char) C.int {
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	if c == nil {
		return failed(C.QVA_ERROR, errors.New("webrtc: no candidate")).report(errOut)
	}
	init := webrtc.ICECandidateInit{Candidate: goString(c.candidate)}
	if c.sdpMid != nil {
		mid := goString((*C.qvaCChar)(c.sdpMid))
		init.SDPMid = &mid
	}
	if c.sdpMLineIndex >= 0 {
		if c.sdpMLineIndex > 0xffff {
			return failed(C.QVA_ERROR, errors.New("webrtc: sdpMLineIndex out of range")).report(errOut)
		}
		index := uint16(c.sdpMLineIndex)
		init.SDPMLineIndex = &index
	}
	if c.usernameFragment != nil {
		ufrag := goString((*C.qvaCChar)(c.usernameFragment))
		init.UsernameFragment = &ufrag
	}
	p.descMu.Lock()
	remote := p.remote
	p.descMu.Unlock()
	if remote == nil {
		return failed(C.QVA_ERROR, errors.New("webrtc: add candidate: no remote description")).report(errOut)
	}
	if err := remote.check(init); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: add candidate: %w", err)).report(errOut)
	}
	if err := p.pc.AddICECandidate(init); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: add candidate: %w", err)).report(errOut)
	}
	return ok.report(errOut)
}

//export qvaPcConnectionState
func qvaPcConnectionState(h C.qvaHandle) C.int {
	p, found := peers.get(int64(h))
	if !found {
		return C.QVA_PC_CLOSED
	}
	return peerStateCode(p.pc.ConnectionState())
}

//export qvaPcClose
func qvaPcClose(h C.qvaHandle) {
	if p, found := peers.remove(int64(h)); found {
		go p.shutdown()
	}
}

// shutdown closes the connection and its socket, ends every channel and the state reports, and
// then tells C the connection is gone.
func (p *peer) shutdown() {
	p.closeOnce.Do(func() { close(p.closing) })
	p.pc.Close()
	p.mux.Close()

	p.channelsMu.Lock()
	owned := p.channels
	p.channels = nil
	p.channelsMu.Unlock()
	for _, ch := range owned {
		ch.event(func() { ch.finish() })
		channels.remove(ch.handle)
	}
	p.reportState()

	p.deliverMu.Lock()
	p.released = true
	p.deliverMu.Unlock()
	C.qvaRtcEmitReleased(C.qvaHandle(p.handle))
}

//export qvaDcSendText
func qvaDcSendText(h C.qvaHandle, data *C.qvaCChar, n C.size_t, errOut **C.char) C.int {
	return send(h, errOut, func(dc *webrtc.DataChannel) error {
		return dc.SendText(string(cView(data, n))) // string() copies
	})
}

//export qvaDcSendBinary
func qvaDcSendBinary(h C.qvaHandle, data *C.qvaCChar, n C.size_t, errOut **C.char) C.int {
	return send(h, errOut, func(dc *webrtc.DataChannel) error {
		return dc.Send(append([]byte{}, cView(data, n)...)) // our copy: the view goes with the call
	})
}

func send(h C.qvaHandle, errOut **C.char, f func(*webrtc.DataChannel) error) C.int {
	ch, found := channels.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	if err := f(ch.dc); err != nil {
		if ch.dc.ReadyState() == webrtc.DataChannelStateClosed {
			return failed(C.QVA_CLOSED, fmt.Errorf("webrtc: send: %w", err)).report(errOut)
		}
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: send: %w", err)).report(errOut)
	}
	return ok.report(errOut)
}

//export qvaDcBufferedAmount
func qvaDcBufferedAmount(h C.qvaHandle) C.size_t {
	ch, found := channels.get(int64(h))
	if !found {
		return 0
	}
	return C.size_t(ch.dc.BufferedAmount())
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

// ---- the UDP socket ----

// hostMux is pion's mux on one dual-stack socket, announcing the addresses we choose: pion's own
// list drops ::1 (it takes it for an IPv4-compatible address).
type hostMux struct {
	*ice.UDPMuxDefault
	addrs []net.Addr
}

func (m *hostMux) GetListenAddresses() []net.Addr { return m.addrs }

// hostAddresses lists the addresses of the interfaces that are up, loopback included, with the
// socket's port: IPv4, and IPv6 except link-local (which needs a zone ICE cannot carry).
func hostAddresses(port int) []net.Addr {
	var ips []net.IP
	ifaces, _ := net.Interfaces()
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

// ---- what the shim reads from session descriptions ----

// The first media section, which carries the bundle's transport: its mid and index go with every
// local candidate.
type bundleSection struct {
	mid   string
	index int
	ufrag string
}

func parse(text string) (*sdp.SessionDescription, error) {
	var parsed sdp.SessionDescription
	if err := parsed.Unmarshal([]byte(text)); err != nil {
		return nil, err
	}
	return &parsed, nil
}

func firstSection(text string) (bundleSection, bool) {
	parsed, err := parse(text)
	if err != nil || len(parsed.MediaDescriptions) == 0 {
		return bundleSection{}, false
	}
	media := parsed.MediaDescriptions[0]
	mid, _ := media.Attribute("mid")
	return bundleSection{mid: mid, index: 0, ufrag: sectionUfrag(parsed, media)}, true
}

func sectionUfrag(parsed *sdp.SessionDescription, media *sdp.MediaDescription) string {
	if ufrag, found := media.Attribute("ice-ufrag"); found {
		return ufrag
	}
	ufrag, _ := parsed.Attribute("ice-ufrag")
	return ufrag
}

// The remote description's media sections, to check the candidates the other side sends.
type remoteSections struct {
	mids   []string
	ufrags []string
}

func readSections(text string) remoteSections {
	var s remoteSections
	parsed, err := parse(text)
	if err != nil {
		return s
	}
	for _, media := range parsed.MediaDescriptions {
		mid, _ := media.Attribute("mid")
		s.mids = append(s.mids, mid)
		s.ufrags = append(s.ufrags, sectionUfrag(parsed, media))
	}
	return s
}

// check answers as a browser's addIceCandidate does: the candidate must name a section of the
// remote description, by mid or else by index, and carry its user name fragment if any.
func (s *remoteSections) check(c webrtc.ICECandidateInit) error {
	section := -1
	switch {
	case c.SDPMid != nil:
		for i, mid := range s.mids {
			if mid == *c.SDPMid {
				section = i
				break
			}
		}
		if section < 0 {
			return fmt.Errorf("no media section with mid %q", *c.SDPMid)
		}
	case c.SDPMLineIndex != nil:
		if int(*c.SDPMLineIndex) >= len(s.mids) {
			return fmt.Errorf("no media section with index %d", *c.SDPMLineIndex)
		}
		section = int(*c.SDPMLineIndex)
	default:
		return errors.New("candidate has neither sdpMid nor sdpMLineIndex")
	}
	if c.UsernameFragment != nil && *c.UsernameFragment != "" && *c.UsernameFragment != s.ufrags[section] {
		return errors.New("candidate is for another ICE session (user name fragment differs)")
	}
	return nil
}
