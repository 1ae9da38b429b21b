#pragma once
// The link factory.
#include <memory>

#include "commbase.h"
#include "commconfig.h"
#include "usbtransport.h"

namespace qmtools {

class CCommManager : public CObject {
public:
    // Kind 2 gives a new, not yet open USB link (SetConfig already called) that
    // carries its bytes over a transport from transports; any other kind, or no
    // transport, gives null. The caller owns the link: Close, then destroy.
    static std::unique_ptr<CCommBase> CreateComm(const CCommConfig& config, const UsbTransportFactory& transports);
};

}  // namespace qmtools
