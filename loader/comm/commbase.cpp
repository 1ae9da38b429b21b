/*
 * Bodies that do no input or output: the packet size is 0 and the others just return true.
 */
#include "commbase.h"

int CCommBase::GetMaxPacketSize() { return 0; }
bool CCommBase::Read(std::uint8_t*, int&, int) { return true; }
bool CCommBase::ReadCrc(std::uint8_t*, int&, int) { return true; }
bool CCommBase::Close() { return true; }
bool CCommBase::SetConfig(CCommConfig&) { return true; }
bool CCommBase::Open() { return true; }
bool CCommBase::Write(const std::uint8_t*, int, int) { return true; }
