/* What every Go file of the shim includes in its cgo preamble. */
#ifndef QVA_NET_SHIM_CGO_H
#define QVA_NET_SHIM_CGO_H

#include <stdlib.h>

#include "shim.h"

/* Let exported prototypes say "const ...", so the generated ones match shim.h exactly. */
typedef const char qvaCChar;
typedef const size_t qvaCSize;
typedef const qvaIceServer qvaCIceServer;
typedef const qvaIceCandidate qvaCIceCandidate;

/* Calls into the registered WebRTC callback table (rtc.c); each does nothing for an empty entry. */
int qvaRtcCallbacksReady(void);
void qvaRtcEmitCandidate(qvaHandle pc, const char* candidate, const char* sdpMid, int32_t sdpMLineIndex,
                         const char* usernameFragment);
void qvaRtcEmitState(qvaHandle pc, int state);
void qvaRtcEmitDataChannel(qvaHandle pc, qvaHandle dc, const char* label, int ordered);
void qvaRtcEmitReleased(qvaHandle pc);
void qvaRtcEmitChannelOpen(qvaHandle dc);
void qvaRtcEmitChannelClose(qvaHandle dc);
void qvaRtcEmitChannelMessage(qvaHandle dc, int binary, const char* data, size_t len);

#endif
