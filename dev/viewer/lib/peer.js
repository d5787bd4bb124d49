// One WebRTC session with the office computer. The office offers and creates the channels; this side
// answers, trickles its candidates and accepts the channels. Browser only.
import { answerPayload, candidatePayload } from './messages.js';

export class PeerSession {
  // hooks: sendSignal(payload), onChannel(channel, info), onChannelState(label, state),
  // onConnectionState(state), onLocalCandidate(payload), log(text)
  // iceServers: the STUN and TURN servers the gateway handed this viewer when it joined; relayOnly: use
  // relayed candidates alone
  constructor(hooks, iceServers = [], relayOnly = false) {
    this.hooks = hooks;
    this.pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    this.channels = new Map(); // label -> RTCDataChannel
    this.answered = false;
    this.heldCandidates = [];
    this.closed = false;
    this.remoteCandidates = { added: 0, failed: 0 };

    this.pc.onicecandidate = (e) => {
      const payload = candidatePayload(e.candidate);
      if (!payload || this.closed) return;
      if (this.answered) this.sendCandidate(payload);
      else this.heldCandidates.push(payload); // the answer goes first
    };
    this.pc.onconnectionstatechange = () => this.hooks.onConnectionState?.(this.pc.connectionState);
    this.pc.ondatachannel = (e) => this.acceptChannel(e.channel);
  }

  sendCandidate(payload) {
    this.hooks.onLocalCandidate?.(payload);
    this.hooks.sendSignal(payload);
  }

  acceptChannel(ch) {
    const info = {
      label: ch.label,
      ordered: ch.ordered,
      maxRetransmits: ch.maxRetransmits,
      maxPacketLifeTime: ch.maxPacketLifeTime,
      protocol: ch.protocol,
      id: ch.id,
    };
    if (ch.label === 'screen' || ch.label === 'files') ch.binaryType = 'arraybuffer';
    this.channels.set(ch.label, ch);
    const report = () => this.hooks.onChannelState?.(ch.label, ch.readyState, ch);
    ch.addEventListener('open', report);
    ch.addEventListener('close', report);
    this.hooks.onChannel?.(ch, info);
  }

  channel(label) {
    const ch = this.channels.get(label);
    return ch && ch.readyState === 'open' ? ch : null;
  }

  async acceptOffer(sdp) {
    await this.pc.setRemoteDescription({ type: 'offer', sdp });
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    if (this.closed) return;
    this.hooks.sendSignal(answerPayload(this.pc.localDescription.sdp));
    this.answered = true;
    for (const p of this.heldCandidates.splice(0)) this.sendCandidate(p);
  }

  async addCandidate(init) {
    if (this.closed) return;
    try {
      await this.pc.addIceCandidate(init);
      this.remoteCandidates.added += 1;
    } catch (err) {
      this.remoteCandidates.failed += 1;
      this.hooks.log?.(`could not use a candidate from the office: ${err.message}`);
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    for (const ch of this.channels.values()) {
      try {
        ch.close();
      } catch {
        // already closed
      }
    }
    this.pc.close();
  }
}
