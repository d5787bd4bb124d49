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

/* An open object in the shim (a WebSocket now; peer connections and data channels later).
 * Handles are never reused within a process, so a stale one is simply unknown. */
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
 * (> 0) for the whole exchange, at most maxResponseBytes of body read.
 * QVA_OK fills *response (any HTTP status is QVA_OK); otherwise *error gets a text. */
int qvaHttpPost(const char* url, const char* headers, const char* body, size_t bodyLen, int64_t timeoutMillis,
                size_t maxResponseBytes, qvaHttpResponse* response, char** error);

/* Opens a WebSocket client connection (ws:// or wss://), blocking for at most
 * handshakeTimeoutMillis (> 0): TCP, proxy, TLS and the upgrade together. */
int qvaWsDial(const char* url, const char* headers, int64_t handshakeTimeoutMillis, qvaHandle* ws, char** error);

/* Blocks for the next text message, at most maxBytes (>= 1) long. A longer one is QVA_TOO_LARGE
 * and ends the connection. Pings are answered while reading. Calls are served one at a time. */
int qvaWsReadText(qvaHandle ws, size_t maxBytes, qvaBytes* message, char** error);

/* Sends one text message; concurrent callers are served one at a time, never interleaved. */
int qvaWsWriteText(qvaHandle ws, const char* data, size_t len, char** error);

/* Drops the network connection at once, without a close frame, and forgets the handle.
 * A read or write blocked on it returns QVA_CLOSED promptly. Unknown handles are ignored. */
void qvaWsClose(qvaHandle ws);

#ifdef __cplusplus
}
#endif

#endif /* QVA_NET_SHIM_H */
