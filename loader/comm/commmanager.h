#pragma once
// The link factory.
#include <memory>

#include "commbase.h"
#include "commconfig.h"

class CCommManager : public CObject {
public:
    const char* GetRuntimeClassName() const override { return "CCommManager"; }

    // Kind 2 gives a new, not yet open USB link (SetConfig already called);
    // any other kind gives null. The caller owns the link: Close, then destroy.
    static std::unique_ptr<CCommBase> CreateComm(CCommConfig* config);
};
