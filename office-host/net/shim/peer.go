package main

// Peer connections: creation with our settings, the description and candidate calls, state
// reports in order, and shutdown. What Go does here beyond handing calls to pion: it reports each
// local candidate with the bundle section's mid (pion's own candidates carry none), it checks a
// remote candidate against the remote description as a browser would, it never reports a state
// late, and it holds every call into C back once the connection has been reported released.

// #include "cgo.h"
import "C"

import (
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"time"
	"unsafe"

	"github.com/pion/ice/v4"
	"github.com/pion/logging"
	"github.com/pion/transport/v5/stdnet"
	"github.com/pion/webrtc/v4"
)

// pion and its parts log nowhere: our own logger decides what the program reports.
var quietLogs = &logging.DefaultLoggerFactory{Writer: io.Discard, DefaultLogLevel: logging.LogLevelDisabled,
	ScopeLevels: map[string]logging.LogLevel{}}

var peers handleTable[*peer]

// A peer connection and what the shim keeps beside it.
type peer struct {
	handle int64
	pc     *webrtc.PeerConnection
	mux    ice.UDPMux

	// Whether channels the other side opens reach C. When not, each is closed as soon as it opens
	// and never registered, so a viewer cannot pin goroutines and buffers by opening channels.
	acceptRemote bool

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

	// The connection's registered channels; shut is set when shutdown takes them, after which no
	// channel is registered any more.
	channelsMu sync.Mutex
	channels   []*channel
	shut       bool
}

// onPeer is the preamble of every call on a connection: an unknown handle is QVA_CLOSED.
func onPeer(h C.qvaHandle, errOut **C.char, f func(*peer) status) C.int {
	p, found := peers.get(int64(h))
	if !found {
		return failed(C.QVA_CLOSED, net.ErrClosed).report(errOut)
	}
	return f(p).report(errOut)
}

//export qvaPcCreate
func qvaPcCreate(servers *C.qvaCIceServer, serverCount C.size_t, acceptRemoteChannels C.int, out *C.qvaHandle,
	errOut **C.char) C.int {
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
	p, err := newPeer(config, acceptRemoteChannels != 0)
	if err != nil {
		return failed(C.QVA_ERROR, err).report(errOut)
	}
	*out = C.qvaHandle(p.handle)
	return ok.report(errOut)
}

const (
	srflxAcceptanceWait = 50 * time.Millisecond
	relayAcceptanceWait = 50 * time.Millisecond

	// SCTP on slow and lossy links. Measured in the network lab with a frame-mode viewer of frames of
	// about 310 KiB (dev/measure/network.mjs --scene busy), as a share of the link over 20 s:
	//   2 Mbit/s, 100 ms round trip, 1 % loss: 0.41 with pion's defaults, 0.72 with these;
	//   8 Mbit/s, 100 ms, 1 % loss: 0.15, 0.22;  2 Mbit/s and 8 Mbit/s without loss: 0.88 and 0.68, 0.91 and 0.72.
	// A frame ends in a burst and then silence, so the loss of a burst's last packets is found only by
	// the retransmission timer: 1 s at least by default; 300 ms still lies above a slow link's round
	// trip plus the viewer's delayed acknowledgement (200 ms), so nothing that arrived is sent again.
	sctpRTOMin = 300 * time.Millisecond
	// Each loss halves the window and a time-out drops it to one packet; a floor of about ten
	// packets (TCP's initial window) keeps a lossy link from idling between bursts.
	sctpMinCwnd = 16000
	// The window grows by two packets a round trip once past slow start, instead of one, so that it
	// regains a long link's capacity sooner after a loss.
	sctpCwndCAStep = 2400
)

func newPeer(config webrtc.Configuration, acceptRemote bool) (*peer, error) {
	// One reading of the interfaces for the connection's socket, its host addresses and its ICE
	// agent, which would each read them again otherwise: a reading costs about 10 ms under Wine
	// (one adapter query, 5 ms, for the list and one for each interface's addresses), and three of
	// them made up most of the time from a viewer's arrival to the office's offer there.
	network, err := stdnet.NewNet()
	if err != nil {
		return nil, fmt.Errorf("webrtc: list interfaces: %w", err)
	}
	mux, err := newHostMux(network)
	if err != nil {
		return nil, err
	}
	var settings webrtc.SettingEngine
	settings.SetNet(network)
	settings.LoggerFactory = quietLogs
	settings.SetICEUDPMux(mux)
	settings.SetIncludeLoopbackCandidate(true)
	// Accept a peer-reflexive pair at once instead of waiting about a second for a better one.
	settings.SetPrflxAcceptanceMinWait(0)
	// Reflexive and relayed pairs wait a little for a direct one (a host pair on the same network
	// answers within milliseconds, one across a slow link within a round trip) instead of pion's
	// half a second and two seconds, which every join through a NAT or the relay paid in full.
	settings.SetSrflxAcceptanceMinWait(srflxAcceptanceWait)
	settings.SetRelayAcceptanceMinWait(relayAcceptanceWait)
	settings.SetSCTPRTOMin(sctpRTOMin)
	settings.SetSCTPMinCwnd(sctpMinCwnd)
	settings.SetSCTPCwndCAStep(sctpCwndCAStep)
	// Resolve the .local names browsers hand out, but announce our own addresses plainly.
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeQueryOnly)
	// What we advertise as a=max-message-size and the largest message we take; pion's own default
	// (1 GiB) would let a viewer make us buffer that much for one message.
	settings.SetSCTPMaxMessageSize(maxMessageSizeCap)
	pc, err := webrtc.NewAPI(webrtc.WithSettingEngine(settings)).NewPeerConnection(config)
	if err != nil {
		mux.Close()
		return nil, fmt.Errorf("webrtc: %w", err)
	}

	p := &peer{pc: pc, mux: mux, acceptRemote: acceptRemote, closing: make(chan struct{}),
		lastState: webrtc.PeerConnectionStateNew}
	p.handle = peers.add(p)
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c != nil { // nil marks the end of gathering, which is not reported
			p.reportCandidate(c)
		}
	})
	pc.OnConnectionStateChange(func(webrtc.PeerConnectionState) { p.reportState() })
	pc.OnDataChannel(p.remoteChannel)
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
	return onPeer(h, errOut, func(p *peer) status {
		desc, err := create(p.pc)
		if err != nil {
			return failed(C.QVA_ERROR, fmt.Errorf("webrtc: %w", err))
		}
		*sdpOut = C.CString(desc.SDP)
		return ok
	})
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

// setDescription is the common part of both set-description calls: the handle, the type, then set.
func setDescription(h C.qvaHandle, t C.int, csdp *C.qvaCChar, errOut **C.char,
	set func(*peer, webrtc.SessionDescription) status) C.int {
	return onPeer(h, errOut, func(p *peer) status {
		typ, err := sdpType(t)
		if err != nil {
			return failed(C.QVA_ERROR, err)
		}
		return set(p, webrtc.SessionDescription{Type: typ, SDP: goString(csdp)})
	})
}

//export qvaPcSetLocalDescription
func qvaPcSetLocalDescription(h C.qvaHandle, t C.int, csdp *C.qvaCChar, errOut **C.char) C.int {
	return setDescription(h, t, csdp, errOut, (*peer).setLocal)
}

//export qvaPcSetRemoteDescription
func qvaPcSetRemoteDescription(h C.qvaHandle, t C.int, csdp *C.qvaCChar, errOut **C.char) C.int {
	return setDescription(h, t, csdp, errOut, (*peer).setRemote)
}

func (p *peer) setLocal(desc webrtc.SessionDescription) status {
	// Gathering starts inside SetLocalDescription: its candidates need the section known first.
	if section, found := firstSection(desc.SDP); found {
		p.descMu.Lock()
		p.local, p.localKnown = section, true
		p.descMu.Unlock()
	}
	if err := p.pc.SetLocalDescription(desc); err != nil {
		p.descMu.Lock()
		p.localKnown = false
		p.descMu.Unlock()
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: set local description: %w", err))
	}
	return ok
}

func (p *peer) setRemote(desc webrtc.SessionDescription) status {
	if err := p.pc.SetRemoteDescription(desc); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: set remote description: %w", err))
	}
	sections := readSections(desc.SDP)
	p.descMu.Lock()
	p.remote = &sections
	p.descMu.Unlock()
	return ok
}

//export qvaPcAddIceCandidate
func qvaPcAddIceCandidate(h C.qvaHandle, c *C.qvaCIceCandidate, errOut **C.char) C.int {
	return onPeer(h, errOut, func(p *peer) status {
		if c == nil {
			return failed(C.QVA_ERROR, errors.New("webrtc: no candidate"))
		}
		init := webrtc.ICECandidateInit{Candidate: goString(c.candidate)}
		if c.sdpMid != nil {
			mid := goString((*C.qvaCChar)(c.sdpMid))
			init.SDPMid = &mid
		}
		if c.sdpMLineIndex >= 0 {
			if c.sdpMLineIndex > 0xffff {
				return failed(C.QVA_ERROR, errors.New("webrtc: sdpMLineIndex out of range"))
			}
			index := uint16(c.sdpMLineIndex)
			init.SDPMLineIndex = &index
		}
		if c.usernameFragment != nil {
			ufrag := goString((*C.qvaCChar)(c.usernameFragment))
			init.UsernameFragment = &ufrag
		}
		return p.addCandidate(init)
	})
}

func (p *peer) addCandidate(init webrtc.ICECandidateInit) status {
	p.descMu.Lock()
	remote := p.remote
	p.descMu.Unlock()
	if remote == nil {
		return failed(C.QVA_ERROR, errors.New("webrtc: add candidate: no remote description"))
	}
	if err := remote.check(init); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: add candidate: %w", err))
	}
	if err := p.pc.AddICECandidate(init); err != nil {
		return failed(C.QVA_ERROR, fmt.Errorf("webrtc: add candidate: %w", err))
	}
	return ok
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
	p.shut = true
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
