// Runs the list operations over organisation and index files that another
// program may have damaged: every walk must end, no record may be read past
// a file or a buffer, and whatever the operations write must leave a chain
// that the bounded walker can still follow.
//
// Input: u16 org length, then a 24-byte request, then the org file bytes, then
// the index file bytes (the rest).
#include "datafile.h"
#include "fastlist.h"
#include "logon.h"
#include "orglist.h"
#include "portfolder_testutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void Put(const std::string& path, const uint8_t* data, size_t len) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (len) std::fwrite(data, 1, len, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The operations report every damaged record on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zul::testing::TempPortFolder folder;
    zul::Zul& z = folder.z;
    if (size < 2 + sizeof(RegRequest)) return 0;
    size_t orgLen = size_t(data[0]) | size_t(data[1]) << 8;
    RegRequest req;
    std::memcpy(&req, data + 2, sizeof req);
    req.width = uint16_t(req.width % 64);  // keep slots small; length checks have their own tests
    const uint8_t* rest = data + 2 + sizeof req;
    size_t restLen = size - 2 - sizeof req;
    orgLen = std::min(orgLen, restLen);
    Put(z.paths.OrgFileName, rest, orgLen);
    Put(z.paths.IndexFileName, rest + orgLen, restLen - orgLen);
    Put(z.paths.DataFileName, nullptr, 0);

    (void)zul::GetOrgOffset(z, req);
    (void)zul::InitIndexMap(z);
    uint8_t values[64 * 15] = {};
    zul::UpdateOrgAfterWrite(z, req, int(sizeof values), values);
    (void)zul::CheckOrgList(z, req);
    (void)zul::LogOnOff2OrgList(z, req, 1, 1);
    (void)zul::LogOnOff2OrgList(z, req, 2, 1);
    req.addr += 1;
    (void)zul::CheckOrgList(z, req);

    // Whatever was written, a walk from the header still ends.
    std::lock_guard lock(z.lists.fileMutex);
    zul::ListFile org;
    if (zul::FsOpenFileRO(z, z.paths.OrgFileName, org) == 0) {
        zul::OrgHeader h{};
        if (zul::ReadOrgHeader(org, h))
            (void)zul::WalkOrgChain(org, h.firstNode, [](uint32_t, zul::OrgNode&) { return zul::WalkStep::Continue; });
    }
    org.Close();
    if (z.lists.ZulFileOpenCount != 0) std::abort();
    z.lists.OrgFastListHead = zul::ListHead{0, 1, 0, 0};
    z.lists.OrgFastList = {};
    return 0;
}
