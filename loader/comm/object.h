#pragma once
// Root class of the loader's object framework: every link, settings record and
// protocol tool derives from it. Small on purpose: a run-time class name, a
// virtual destructor, serialisation, validity check and dump.
#include <ostream>

class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject();

    virtual const char* GetRuntimeClassName() const;
    // The loader stores nothing; serialisation writes nothing by default.
    virtual void Serialize(std::ostream& out) const;
    virtual bool AssertValid() const;
    virtual void Dump(std::ostream& out) const;
};
