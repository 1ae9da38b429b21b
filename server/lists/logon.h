// Log-on and log-off of a register by a client: the organisation list first,
// then the fast list (the step that joins the two lists).
#pragma once

#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>

namespace zul {

// Log-on (type 1) or log-off (type 2) through the organisation list, then the
// fast list. 0, or -1 when the index cannot be read. Takes fileMutex for the
// file part and releases it before taking fast_rwlock.
int LogOnOff2OrgList(Zul& z, const RegRequest& req, int type, uint16_t FILENO);

// Gives the fast list's log-ons that got no node (taken while writes failed)
// their node now, each with its index record and map; the number entered.
// Called once writes work again. Takes fast_rwlock, then fileMutex.
int EnterLogOnsWithoutNode(Zul& z);

}  // namespace zul
