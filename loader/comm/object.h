#pragma once
// Root class of the loader's links, settings record and protocol tool: only a
// virtual destructor, so that any of them can be destroyed through it.
namespace qmtools {

class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject();
};

}  // namespace qmtools
