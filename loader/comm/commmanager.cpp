#include "commmanager.h"

#include "commusb.h"

namespace qmtools {

std::unique_ptr<CCommBase> CCommManager::CreateComm(const CCommConfig& config, const UsbTransportFactory& transports)
{
    if (config.commType != CCommConfig::kUsb || !transports)
        return nullptr;
    auto transport = transports();
    if (!transport)
        return nullptr;
    std::unique_ptr<CCommBase> link = std::make_unique<CCommUsb>(std::move(transport));
    link->SetConfig(config);  // the USB link takes no settings; result ignored
    return link;
}

}  // namespace qmtools
