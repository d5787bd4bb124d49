package main

// What the shim reads from session descriptions: the bundle section's mid, index and user name
// fragment for the local candidates, and the remote sections a candidate must name.

import (
	"errors"
	"fmt"

	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v4"
)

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
