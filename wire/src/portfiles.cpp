/*
 * Derives the file and folder names, and the index key, that belong to a port's requests and
 * registers.
 */
#include <zul/portfiles.h>

#include <cstdio>

namespace zul {

std::string RequestFileName(uint16_t FILENO) { return kRequestFilePrefix + std::to_string(FILENO); }

std::string ReplyFileName(uint16_t FILENO) { return std::to_string(FILENO); }

std::string PortFolderName(int linkType, int portNo) {
    static constexpr const char* kinds[] = {"com", "can", "tcp"};
    // An unknown link type gives an empty name, which callers can test for.
    if (linkType < 0 || linkType > 2) return {};
    return std::string(kinds[linkType]) + "_" + std::to_string(portNo);
}

IndexRecord IndexKeyOf(const RegRequest& req) {
    IndexRecord rec{};
    rec.plcno = req.plcno;
    rec.regid = req.regid;
    rec.areaNo = req.areaNo;
    rec.widthCode = req.widthCode;
    rec.noRead = IsNoRead(req) ? 1 : 0;
    return rec;
}

// Fields are in hex, width before area: plcno 1, regid 16, width 2, area 3 give `im1_10_2_3`. A
// no-read record appends its flag, `im1_10_2_3_1`, so the two kinds never share a file.
std::string MapFileName(const IndexRecord& rec) {
    char name[64];
    if (rec.noRead)
        std::snprintf(name, sizeof name, "im%x_%x_%x_%x_%x", unsigned(rec.plcno), unsigned(rec.regid),
                      unsigned(rec.widthCode), unsigned(rec.areaNo), unsigned(rec.noRead));
    else
        std::snprintf(name, sizeof name, "im%x_%x_%x_%x", unsigned(rec.plcno), unsigned(rec.regid),
                      unsigned(rec.widthCode), unsigned(rec.areaNo));
    return name;
}

}  // namespace zul
