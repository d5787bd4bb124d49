package main

// Joins between an office peer made by newPeer (our settings) and a plain pion viewer, with the
// signalling race a browser brings: the viewer's first check reaches the office before the host
// candidate it trickles, so the office learns the viewer's address as a peer-reflexive candidate
// first. Each join checks what ICE did, not how long the join took:
//   - the office's selected pair ends on the viewer's signalled host candidate (the peer-reflexive
//     one was replaced in place, not kept beside it as a second pair for the same address, which
//     left the old library waiting a round of 200 ms for a pair that could never succeed);
//   - no peer-reflexive remote candidate remains for an address the viewer signalled;
//   - the nomination left at once after the pair's first answered check: the last request the
//     office sent on the selected pair (the nomination; nothing follows it until keepalives, seconds
//     later) left within nominationBound of the pair's first answer, by ICE's own timestamps (in
//     milliseconds). A paced nomination waits 50 ms there, one waiting for the next check tick up
//     to 200 ms; nominating in the step that saw the answer takes microseconds. This one check is a
//     time bound, kept far from both sides.
// Runs on loopback only: CTest starts it inside a loopback-only namespace (tools/netns-run).

import (
	"errors"
	"fmt"
	"net"
	"strconv"
	"sync"
	"testing"
	"time"

	"github.com/pion/webrtc/v4"
)

const (
	// Between the pair's first answered check and the nomination, done in one step by ICE: far
	// below the 50 ms of a paced nomination and the 200 ms of a check tick.
	nominationBound = 20 * time.Millisecond
	// How long one join may take before the test gives up on it (a hang, not a slow join).
	joinPatience = 10 * time.Second
)

// signalling delivers messages in order, each after a delay, as the gateway would.
type signalling struct {
	delay time.Duration
	queue chan func()
	done  chan struct{}
}

func newSignalling(delay time.Duration) *signalling {
	s := &signalling{delay: delay, queue: make(chan func(), 256), done: make(chan struct{})}
	go func() {
		defer close(s.done)
		for f := range s.queue {
			time.Sleep(s.delay)
			f()
		}
	}()
	return s
}

func (s *signalling) send(f func()) { s.queue <- f }

func (s *signalling) stop() {
	close(s.queue)
	<-s.done
}

// The viewer: pion with its defaults, loopback included, answering and accepting channels.
func newViewer() (*webrtc.PeerConnection, error) {
	var settings webrtc.SettingEngine
	settings.LoggerFactory = quietLogs
	settings.SetIncludeLoopbackCandidate(true)
	return webrtc.NewAPI(webrtc.WithSettingEngine(settings)).NewPeerConnection(webrtc.Configuration{})
}

type joinCase struct {
	name string
	// Each signalling message's delay, both ways.
	delay time.Duration
	// Whether the viewer's candidates are held until the office has seen a check from the viewer
	// (the race, every time); otherwise they follow the answer after the delay (the race at times).
	afterFirstCheck bool
	joins           int
}

func TestJoinWithEarlyCheck(t *testing.T) {
	cases := []joinCase{
		{name: "candidates after 250us", delay: 250 * time.Microsecond, joins: 20},
		{name: "host candidate after the first check", delay: 250 * time.Microsecond, afterFirstCheck: true, joins: 10},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			for i := range c.joins {
				if err := join(t, c); err != nil {
					t.Fatalf("join %d: %v", i+1, err)
				}
			}
		})
	}
}

func join(t *testing.T, c joinCase) error {
	office, err := newPeer(webrtc.Configuration{}, false)
	if err != nil {
		return err
	}
	defer office.shutdown()
	peers.remove(office.handle)
	viewer, err := newViewer()
	if err != nil {
		return err
	}
	defer viewer.Close()

	toViewer, toOffice := newSignalling(c.delay), newSignalling(c.delay)
	defer toViewer.stop()
	defer toOffice.stop()

	failures := make(chan error, 16)
	fail := func(err error) {
		select {
		case failures <- err:
		default:
		}
	}

	// The office's candidates wait for the viewer's remote description, as a browser's would: one
	// that pion reports before the offer is queued is held until the offer is set. Both are only
	// touched by toViewer's goroutine.
	viewerReady := false
	var held []webrtc.ICECandidateInit
	addToViewer := func(init webrtc.ICECandidateInit) {
		if err := viewer.AddICECandidate(init); err != nil {
			fail(fmt.Errorf("viewer: add candidate: %w", err))
		}
	}
	office.pc.OnICECandidate(func(cand *webrtc.ICECandidate) {
		if cand == nil {
			return
		}
		init := cand.ToJSON()
		toViewer.send(func() {
			if viewerReady {
				addToViewer(init)
			} else {
				held = append(held, init)
			}
		})
	})

	var signalledMu sync.Mutex
	signalled := map[string]bool{} // the viewer's candidates, "ip port"
	firstCheck := make(chan struct{})
	raced := make(chan bool, 1) // whether the office saw the viewer's check before its candidates
	if c.afterFirstCheck {
		go func() { raced <- waitForPeerReflexive(office.pc, firstCheck) }()
	} else {
		close(firstCheck)
		raced <- true
	}
	// The viewer's candidates go after its answer, as the viewer page sends them: those pion reports
	// before the answer is on its way are held until then.
	var answerMu sync.Mutex
	answerSent := false
	var heldForOffice []func()
	afterAnswer := func(f func()) {
		answerMu.Lock()
		defer answerMu.Unlock()
		if answerSent {
			toOffice.send(f)
		} else {
			heldForOffice = append(heldForOffice, f)
		}
	}
	candidatesIn := make(chan struct{}) // closed once the office has all of the viewer's candidates
	viewer.OnICECandidate(func(cand *webrtc.ICECandidate) {
		if cand == nil {
			afterAnswer(func() { close(candidatesIn) })
			return
		}
		signalledMu.Lock()
		signalled[net.JoinHostPort(cand.Address, strconv.Itoa(int(cand.Port)))] = true
		signalledMu.Unlock()
		init := cand.ToJSON()
		// The answer names the section; the candidate carries it as a browser's does.
		mid, index := "0", uint16(0)
		init.SDPMid, init.SDPMLineIndex = &mid, &index
		afterAnswer(func() {
			<-firstCheck
			if s := office.addCandidate(init); s.err != nil {
				fail(fmt.Errorf("office: %w", s.err))
			}
		})
	})

	controlOpen := make(chan struct{})
	viewer.OnDataChannel(func(ch *webrtc.DataChannel) {
		if ch.Label() == "control" {
			ch.OnOpen(func() { close(controlOpen) })
		}
	})
	for _, label := range []string{"input", "control", "screen", "files"} {
		if _, err := office.pc.CreateDataChannel(label, nil); err != nil {
			return err
		}
	}

	offer, err := office.pc.CreateOffer(nil)
	if err != nil {
		return err
	}
	if s := office.setLocal(offer); s.err != nil {
		return s.err
	}
	toViewer.send(func() {
		if err := viewer.SetRemoteDescription(offer); err != nil {
			fail(err)
			return
		}
		viewerReady = true
		for _, init := range held {
			addToViewer(init)
		}
		answer, err := viewer.CreateAnswer(nil)
		if err == nil {
			err = viewer.SetLocalDescription(answer)
		}
		if err != nil {
			fail(err)
			return
		}
		answerMu.Lock()
		defer answerMu.Unlock()
		toOffice.send(func() {
			if s := office.setRemote(answer); s.err != nil {
				fail(s.err)
			}
		})
		answerSent = true
		for _, f := range heldForOffice {
			toOffice.send(f)
		}
	})

	patience := time.After(joinPatience)
	for _, step := range []struct {
		done <-chan struct{}
		what string
	}{{controlOpen, "control did not open"}, {candidatesIn, "the viewer's candidates did not arrive"}} {
		select {
		case <-step.done:
		case err := <-failures:
			return err
		case <-patience:
			return errors.New(step.what)
		}
	}
	if !<-raced {
		return errors.New("the office never saw a check from the viewer before its candidates")
	}
	signalledMu.Lock()
	defer signalledMu.Unlock()
	return checkIce(office.pc, signalled)
}

// waitForPeerReflexive closes seen once the office knows a peer-reflexive remote candidate (the
// viewer's check arrived before its candidate), or after joinPatience; it says which.
func waitForPeerReflexive(pc *webrtc.PeerConnection, seen chan struct{}) bool {
	defer close(seen)
	for end := time.Now().Add(joinPatience); time.Now().Before(end); time.Sleep(200 * time.Microsecond) {
		for _, s := range pc.GetStats() {
			if r, found := s.(webrtc.ICECandidateStats); found && r.Type == webrtc.StatsTypeRemoteCandidate &&
				r.CandidateType == webrtc.ICECandidateTypePrflx {
				return true
			}
		}
	}
	return false
}

// selectedPair is the office's selected pair once its remote is one of the candidates the viewer
// signalled: pion adds a remote candidate on its own goroutine, after AddICECandidate has returned,
// so the replacement of a peer-reflexive one may still be on its way for a moment.
func selectedPair(pc *webrtc.PeerConnection, signalled map[string]bool) (*webrtc.ICECandidatePair, string, error) {
	var pair *webrtc.ICECandidatePair
	var remote string
	var err error
	for end := time.Now().Add(2 * time.Second); time.Now().Before(end); time.Sleep(time.Millisecond) {
		pair, err = pc.SCTP().Transport().ICETransport().GetSelectedCandidatePair()
		if err != nil || pair == nil {
			continue
		}
		remote = net.JoinHostPort(pair.Remote.Address, strconv.Itoa(int(pair.Remote.Port)))
		if pair.Remote.Typ == webrtc.ICECandidateTypeHost && signalled[remote] {
			return pair, remote, nil
		}
	}
	if err != nil || pair == nil {
		return nil, "", fmt.Errorf("no selected pair (%v)", err)
	}
	return nil, "", fmt.Errorf("selected pair's remote is %s %s, not one of the viewer's host candidates %v",
		pair.Remote.Typ, remote, signalled)
}

func checkIce(pc *webrtc.PeerConnection, signalled map[string]bool) error {
	pair, remote, err := selectedPair(pc, signalled)
	if err != nil {
		return err
	}

	stats := pc.GetStats()
	for _, s := range stats {
		r, found := s.(webrtc.ICECandidateStats)
		if found && r.Type == webrtc.StatsTypeRemoteCandidate && r.CandidateType == webrtc.ICECandidateTypePrflx &&
			signalled[net.JoinHostPort(r.IP, strconv.Itoa(int(r.Port)))] {
			return fmt.Errorf("a peer-reflexive remote candidate %s:%d stayed beside the signalled one", r.IP, r.Port)
		}
	}

	var selected *webrtc.ICECandidatePairStats
	for _, s := range stats {
		p, found := s.(webrtc.ICECandidatePairStats)
		if !found || !p.Nominated {
			continue
		}
		local, lfound := stats[p.LocalCandidateID].(webrtc.ICECandidateStats)
		rem, rfound := stats[p.RemoteCandidateID].(webrtc.ICECandidateStats)
		if lfound && rfound && local.IP == pair.Local.Address && int(local.Port) == int(pair.Local.Port) &&
			net.JoinHostPort(rem.IP, strconv.Itoa(int(rem.Port))) == remote {
			selected = &p
		}
	}
	if selected == nil {
		return errors.New("no nominated pair in the statistics for the selected pair")
	}
	answered := selected.FirstResponseTimestamp.Time()
	nominated := selected.LastRequestTimestamp.Time()
	if answered.IsZero() || nominated.Sub(answered) > nominationBound {
		return fmt.Errorf("nomination: the selected pair's last request (of %d) went %v after its first answer (want within %v)",
			selected.RequestsSent, nominated.Sub(answered), nominationBound)
	}
	return nil
}
