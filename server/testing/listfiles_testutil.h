// Test helpers for the list files: a fixture over a port's data folder in a
// fresh temporary directory, and readers that look at the files as a client
// program would.
#pragma once

#include "datafile.h"
#include "portfolder_testutil.h"
#include "records_testutil.h"
#include <zul/records.h>
#include "zul_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zul::testing {

template <class T> T RecordAt(const std::vector<uint8_t>& bytes, std::size_t pos) {
    T rec{};
    EXPECT_LE(pos + sizeof(T), bytes.size());
    if (pos + sizeof(T) <= bytes.size()) std::memcpy(&rec, bytes.data() + pos, sizeof(T));
    return rec;
}

template <class T> std::vector<T> Records(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Fixture over a fresh port folder (see TempPortFolder).
class ListFilesTest : public ::testing::Test {
protected:
    ListFilesTest() : dir(port_.dir), z(port_.z) {}

    std::vector<uint8_t> Org() const { return ReadBytes(z.paths.OrgFileName); }
    std::vector<uint8_t> Data() const { return ReadBytes(z.paths.DataFileName); }
    OrgHeader Header() const { return RecordAt<OrgHeader>(Org(), 0); }
    OrgNode NodeAt(uint32_t offset) const { return RecordAt<OrgNode>(Org(), offset); }
    std::vector<IndexRecord> Index() const { return Records<IndexRecord>(ReadBytes(z.paths.IndexFileName)); }

    // The chain from firstNode as (offset, node) pairs, checking the back links.
    std::vector<std::pair<uint32_t, OrgNode>> Chain() const {
        std::vector<std::pair<uint32_t, OrgNode>> out;
        const auto org = Org();
        const auto header = RecordAt<OrgHeader>(org, 0);
        uint32_t prev = 0;
        for (uint32_t at = header.firstNode; at != 0 && out.size() <= header.nodeCount;) {
            OrgNode n = RecordAt<OrgNode>(org, at);
            EXPECT_EQ(n.prevNode, prev) << "node at " << at;
            out.emplace_back(at, n);
            prev = at;
            at = n.nextNode;
        }
        EXPECT_EQ(out.size(), header.nodeCount);
        EXPECT_EQ(header.lastNode, prev);
        return out;
    }
    std::vector<uint32_t> ChainAddrs() const {
        std::vector<uint32_t> out;
        for (const auto& [at, n] : Chain()) out.push_back(n.request.addr);
        return out;
    }
    std::vector<uint8_t> Slot(const OrgNode& n) const {
        auto data = Data();
        const std::size_t len = std::size_t(GetRegBuffLen(n.request));
        if (n.dataOffset + len > data.size()) return {};
        return {data.begin() + n.dataOffset, data.begin() + n.dataOffset + len};
    }

private:
    TempPortFolder port_;

protected:
    const std::string& dir;
    Zul& z;
};

}  // namespace zul::testing
