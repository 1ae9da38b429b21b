#include "object.h"

CObject::~CObject() = default;

const char* CObject::GetRuntimeClassName() const { return "CObject"; }

void CObject::Serialize(std::ostream&) const {}

bool CObject::AssertValid() const { return true; }

void CObject::Dump(std::ostream& out) const { out << "a " << GetRuntimeClassName() << " at " << static_cast<const void*>(this) << '\n'; }
