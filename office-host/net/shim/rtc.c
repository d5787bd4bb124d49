/* The C side of WebRTC events: cgo cannot call C function pointers, so Go calls these, and they
 * call the table the program registered. The table is written once, before any connection can
 * exist, and only read afterwards. */
#include "cgo.h"

static qvaRtcCallbacks table;
static void* tableUser;
static int tableState; /* 0: empty, 1: being written, 2: ready */

int qvaRtcSetCallbacks(const qvaRtcCallbacks* callbacks, void* user) {
  int empty = 0;
  if (callbacks == NULL ||
      !__atomic_compare_exchange_n(&tableState, &empty, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return QVA_ERROR;
  }
  table = *callbacks;
  tableUser = user;
  __atomic_store_n(&tableState, 2, __ATOMIC_RELEASE);
  return QVA_OK;
}

int qvaRtcCallbacksReady(void) { return __atomic_load_n(&tableState, __ATOMIC_ACQUIRE) == 2; }

void qvaRtcEmitCandidate(qvaHandle pc, const char* candidate, const char* sdpMid, int32_t sdpMLineIndex,
                         const char* usernameFragment) {
  if (table.onCandidate == NULL) return;
  qvaIceCandidate c = {candidate, sdpMid, sdpMLineIndex, usernameFragment};
  table.onCandidate(tableUser, pc, &c);
}

void qvaRtcEmitState(qvaHandle pc, int state) {
  if (table.onState != NULL) table.onState(tableUser, pc, state);
}

void qvaRtcEmitDataChannel(qvaHandle pc, qvaHandle dc, const char* label, int ordered) {
  if (table.onDataChannel != NULL) table.onDataChannel(tableUser, pc, dc, label, ordered);
}

void qvaRtcEmitReleased(qvaHandle pc) {
  if (table.onReleased != NULL) table.onReleased(tableUser, pc);
}

void qvaRtcEmitChannelOpen(qvaHandle dc) {
  if (table.onChannelOpen != NULL) table.onChannelOpen(tableUser, dc);
}

void qvaRtcEmitChannelClose(qvaHandle dc) {
  if (table.onChannelClose != NULL) table.onChannelClose(tableUser, dc);
}

void qvaRtcEmitChannelMessage(qvaHandle dc, int binary, const char* data, size_t len) {
  if (table.onChannelMessage != NULL) table.onChannelMessage(tableUser, dc, binary, data, len);
}
