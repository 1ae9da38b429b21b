// The two client FIFO service threads: each reads its FIFO, frames the bytes
// into messages (FifoReceiver) and turns every message into a log-on, a
// log-off, a one-shot request in the real-time list, or (gui only) a reload of
// the PLC address.
#pragma once

#include "fifo.h"
#include "zul_state.h"

#include <span>

namespace zul {

void gui_service_thread(Zul& z);
void lnk_service_thread(Zul& z);

// Acts on one message as the FIFO of `kind` carries it.
void DispatchFifoRequest(Zul& z, FifoReceiver::Kind kind, const FifoRequest& header, std::span<const uint8_t> data);
// The reload message: new PLC address at offset 16 of the settings image,
// then the driver instance is re-created (serialised with the main loop's
// driver use).
void ReloadFromImage(Zul& z, std::span<const uint8_t, sizeof(ComInfo)> image);

// One read-and-parse step of an open FIFO; false once a stop was requested.
bool CheckGuiRtList(Zul& z, int fd, FifoReceiver& rx);
bool CheckLnkRtList(Zul& z, int fd, FifoReceiver& rx);

}  // namespace zul
