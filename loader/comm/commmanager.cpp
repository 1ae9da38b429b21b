#include "commmanager.h"

#include "commusb.h"

std::unique_ptr<CCommBase> CCommManager::CreateComm(CCommConfig* config)
{
    if (config == nullptr || config->commType != CCommConfig::kUsb)
        return nullptr;
    std::unique_ptr<CCommBase> link = std::make_unique<CCommUsb>();
    link->SetConfig(*config);  // the USB link takes no settings; result ignored
    return link;
}
