/* The C face of the Go net shim (office-host/net/shim), written by hand: C types only, integer
 * handles, no Go types. Every call may come from any thread; blocking calls block only the
 * calling thread. Texts and buffers the shim hands out are C heap memory the caller frees with
 * qvaFree. The shim keeps no pointer the caller passed in after a call returns.
 *
 * shimcheck.c compiles it with the prototypes cgo generates from the Go side, so a prototype
 * here that disagrees with Go is a build error. */
#ifndef QVA_NET_SHIM_H
#define QVA_NET_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open object in the shim: a WebSocket, a peer connection or a data channel. All three kinds
 * draw from one counter and handles are never reused within a process, so a stale handle, or one
 * of the wrong kind, is simply unknown. */
typedef int64_t qvaHandle;

/* What a call returns. The error text says more for every value but QVA_OK. */
enum {
  QVA_OK = 0,
  QVA_ERROR = 1,     /* any other failure */
  QVA_TIMEOUT = 2,   /* the call's own time-out ran out */
  QVA_TOO_LARGE = 3, /* a response or message was over the caller's limit */
  QVA_CLOSED = 4     /* the handle was closed here (or is unknown) */
};

/* Bytes from the shim; data is NULL when len is 0. */
typedef struct qvaBytes {
  char* data;
  size_t len;
} qvaBytes;

typedef struct qvaHttpResponse {
  int status;
  qvaBytes body;
} qvaHttpResponse;

/* Frees a text or buffer the shim handed out. NULL is fine. */
void qvaFree(void* p);

/* HTTPS POST, blocking. headers: "Name: value" lines joined with '\n' (NULL or "" for none).
 * Proxy from the environment, TLS verified against the system's roots, at most timeoutMillis
 * (> 0) for the whole exchange, at most maxResponseBytes of body read (0: the body is not read).
 * Redirects are not followed: a 3xx answer is a response like any other. A body whose read fails
 * part-way, other than by the time-out, is returned as far as it was read.
 * QVA_OK fills *response (any HTTP status is QVA_OK); otherwise *error gets a text. */
int qvaHttpPost(const char* url, const char* headers, const char* body, size_t bodyLen, int64_t timeoutMillis,
                size_t maxResponseBytes, qvaHttpResponse* response, char** error);

/* Opens a WebSocket client connection (ws:// or wss://), blocking for at most
 * handshakeTimeoutMillis (> 0): TCP, proxy, TLS and the upgrade together. */
int qvaWsDial(const char* url, const char* headers, int64_t handshakeTimeoutMillis, qvaHandle* ws, char** error);

/* Blocks for the next text message, at most maxBytes (>= 1) long; binary messages are skipped. A longer one is QVA_TOO_LARGE
 * and ends the connection. Pings are answered while reading. Calls are served one at a time. */
int qvaWsReadText(qvaHandle ws, size_t maxBytes, qvaBytes* message, char** error);

/* Sends one text message; concurrent callers are served one at a time, never interleaved. A write
 * that has not gone out within 15 seconds (the other side stopped reading) is QVA_TIMEOUT and
 * drops the connection, so a read blocked on it fails too. */
int qvaWsWriteText(qvaHandle ws, const char* data, size_t len, char** error);

/* Tests only: the write time-out of every connection from now on; 0 or less restores 15 seconds. */
void qvaWsSetWriteTimeoutForTesting(int64_t millis);

/* Drops the network connection at once, without a close frame, and forgets the handle.
 * A read or write blocked on it returns QVA_CLOSED promptly. Unknown handles are ignored. */
void qvaWsClose(qvaHandle ws);

/* ---- WebRTC peer connections and data channels ----
 *
 * Events arrive through one table of callbacks, registered once, on the shim's own threads. Texts
 * and data handed to a callback are valid during that call only. A callback must return promptly;
 * it may call any function below (closing included). Ordering: the states of one connection in
 * the order they happen (a state already superseded when its turn comes is skipped, never
 * reported late); the events of one channel one at a time: open, then messages in order, then
 * close, each channel closing exactly once; everything else concurrently. */

/* Connection states (RTCPeerConnectionState). */
enum {
  QVA_PC_NEW = 0,
  QVA_PC_CONNECTING = 1,
  QVA_PC_CONNECTED = 2,
  QVA_PC_DISCONNECTED = 3,
  QVA_PC_FAILED = 4,
  QVA_PC_CLOSED = 5
};

/* Data channel states (RTCDataChannelState). */
enum { QVA_DC_CONNECTING = 0, QVA_DC_OPEN = 1, QVA_DC_CLOSING = 2, QVA_DC_CLOSED = 3 };

/* Session description types. */
enum { QVA_SDP_OFFER = 1, QVA_SDP_ANSWER = 2 };

/* A STUN or TURN server. username and credential (a password) are for TURN; NULL means "". */
typedef struct qvaIceServer {
  const char* const* urls;
  size_t urlCount;
  const char* username;
  const char* credential;
} qvaIceServer;

/* An ICE candidate in the RTCIceCandidateInit form. sdpMid and usernameFragment are NULL when
 * absent, sdpMLineIndex is -1 when absent. */
typedef struct qvaIceCandidate {
  const char* candidate;
  const char* sdpMid;
  int32_t sdpMLineIndex;
  const char* usernameFragment;
} qvaIceCandidate;

typedef struct qvaRtcCallbacks {
  /* A gathered local candidate, with the mid and m-line index of the local description's bundle
   * section. The end of gathering is not reported. */
  void (*onCandidate)(void* user, qvaHandle pc, const qvaIceCandidate* candidate);
  /* A connection-state change (QVA_PC_...). */
  void (*onState)(void* user, qvaHandle pc, int state);
  /* A channel the other side created, on a connection that accepts them. Its events are held until
   * this call returns, so that the callee can put its handlers in place first. */
  void (*onDataChannel)(void* user, qvaHandle pc, qvaHandle dc, const char* label, int ordered);
  /* The connection has finished closing: no callback for it or any of its channels follows, and
   * its channel handles are unknown from now on. */
  void (*onReleased)(void* user, qvaHandle pc);
  void (*onChannelOpen)(void* user, qvaHandle dc);
  void (*onChannelClose)(void* user, qvaHandle dc);
  /* binary is 0 for a text message; data is NULL when len is 0. */
  void (*onChannelMessage)(void* user, qvaHandle dc, int binary, const char* data, size_t len);
} qvaRtcCallbacks;

/* Registers the callbacks (copied; NULL entries are skipped) and the user pointer handed to each.
 * Once per process, before the first qvaPcCreate: a second call is QVA_ERROR. */
int qvaRtcSetCallbacks(const qvaRtcCallbacks* callbacks, void* user);

/* A new peer connection with its own UDP socket. Its events begin once a local description is set.
 * With acceptRemoteChannels 0, a channel the other side opens never reaches onDataChannel: the
 * shim closes it as soon as it opens and keeps nothing of it. */
int qvaPcCreate(const qvaIceServer* servers, size_t serverCount, int acceptRemoteChannels, qvaHandle* pc,
                char** error);

/* A data channel with the default options: ordered, reliable, negotiated in band. Its events are
 * held until qvaDcStartEvents, so that the caller can put its handlers in place first. */
int qvaPcCreateDataChannel(qvaHandle pc, const char* label, qvaHandle* dc, char** error);
void qvaDcStartEvents(qvaHandle dc);

/* Both hand out the SDP text in *sdp. */
int qvaPcCreateOffer(qvaHandle pc, char** sdp, char** error);
int qvaPcCreateAnswer(qvaHandle pc, char** sdp, char** error);

/* type is QVA_SDP_OFFER or QVA_SDP_ANSWER. */
int qvaPcSetLocalDescription(qvaHandle pc, int type, const char* sdp, char** error);
int qvaPcSetRemoteDescription(qvaHandle pc, int type, const char* sdp, char** error);

/* Needs the remote description. An empty candidate text marks the end of the other side's
 * candidates. A mid or m-line index the remote description lacks, or a user name fragment it
 * does not carry, is an error, as is a candidate with neither mid nor index. */
int qvaPcAddIceCandidate(qvaHandle pc, const qvaIceCandidate* candidate, char** error);

/* QVA_PC_...; QVA_PC_CLOSED for an unknown handle. */
int qvaPcConnectionState(qvaHandle pc);

/* Returns at once and forgets the handle; the connection shuts down in the background, reports
 * QVA_PC_CLOSED (unless it already has), closes its channels and then reports onReleased, after
 * its UDP socket is closed. Unknown handles are ignored. */
void qvaPcClose(qvaHandle pc);

/* Both send one message, copied before the call returns. */
int qvaDcSendText(qvaHandle dc, const char* data, size_t len, char** error);
int qvaDcSendBinary(qvaHandle dc, const char* data, size_t len, char** error);
/* Sends `count` binary messages laid end to end in `data`, message i being lens[i] bytes, in order,
 * as qvaDcSendBinary would one by one; stops at the first that fails. */
int qvaDcSendBinaryBatch(qvaHandle dc, const char* data, const size_t* lens, size_t count, char** error);

/* Bytes queued and not yet handed to the network; 0 for an unknown handle. */
size_t qvaDcBufferedAmount(qvaHandle dc);

/* The largest message the other side takes (its a=max-message-size, 65,535 when it names none),
 * at most 262,144 bytes; 65,535 before the connection is up and for an unknown handle. A send of a
 * larger message is QVA_ERROR. */
size_t qvaDcMaxMessageSize(qvaHandle dc);

/* QVA_DC_...; QVA_DC_CLOSED for an unknown handle. */
int qvaDcReadyState(qvaHandle dc);

/* Starts closing the channel; its close event follows. Unknown handles are ignored. */
void qvaDcClose(qvaHandle dc);

/* Tests only: the number of open handles of every kind, and of goroutines. */
void qvaShimCountsForTesting(int64_t* handles, int64_t* goroutines);

#ifdef __cplusplus
}
#endif

#endif /* QVA_NET_SHIM_H */
