#pragma once
// A simulated panel: the device side of commands 1, 2, 10, 11 and 12 behind the
// USB transport interface, with fault injection. Tests use it in-process; the
// command-line tool and the desktop program use it with --simulate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usbtransport.h"
#include "zkcommtool.h"

namespace qmtools {

enum class SimFaultKind {
    NoReply,       // "noreply": the request is taken but never answered
    BadChecksum,   // "badsum": the reply's checksum byte is wrong
    BadCode,       // "badcode": the reply carries another command code
    BadSequence,   // "badseq": a data acknowledgement names the previous packet
    Refuse,        // "nak": the request is refused (status 21)
    NoDataNeeded,  // "skip": the file head is answered with status 16
    Late,          // "late": the reply arrives 3 s after the request
    Absent,        // "absent": no panel is attached; the link does not open
};

// One fault: applies to the first..first+count-1'th request (1-based, counted
// over the whole process) of the given command.
struct SimFault {
    SimFaultKind kind = SimFaultKind::NoReply;
    std::uint8_t command = 11;
    int first = 1;
    int count = 1;
};

struct SimOptions {
    std::vector<SimFault> faults;
    // Real pause before each data acknowledgement, so that a download can be
    // watched (and photographed) while it runs.
    int packetDelayMs = 0;
    // How many simulated panels the run sees ("panels=N"): ports sim-1..sim-N,
    // serial numbers SIM-PANEL-01.., each with its own records and fault counts.
    int panels = 1;
    // "noaccess": the panels are attached but cannot be opened (no driver on
    // Windows, no permission on Linux).
    bool unopenable = false;
    // Received files up to this size are kept in memory; bigger ones only by
    // size and digest, so that big downloads keep memory flat.
    std::size_t keepContentUpTo = std::size_t{16} << 20;
    // true: waiting for a reply that does not come takes real time, as on a
    // cable. false: a virtual clock, for tests (nothing sleeps).
    bool realTime = true;
};

inline constexpr unsigned kSimLateReplyMs = 3000;

// Fault list syntax (also the text of SimFaultsHelp):
//   FAULTS  = FAULT {"," FAULT}
//   FAULT   = KIND [":" CMD] ["#" N] ["x" K]  |  "delay=" MS  |  "panels=" COUNT  |  "noaccess"
//   KIND    = noreply | badsum | badcode | badseq | nak | skip | late | absent
// CMD defaults to 10 for skip and to 11 otherwise; N (1-based) to 1; K to 1.
// Example: "noreply:11#3x2,nak:12" loses the answers to the 3rd and 4th data
// packets and refuses the final check.
std::optional<SimOptions> ParseSimFaults(std::string_view text, std::string& error);
std::string SimFaultsHelp();

class CSimulatedPanel {
public:
    struct StoredFile {
        std::string name;              // as received (wire code page bytes)
        std::uint32_t size = 0;        // announced
        std::uint32_t received = 0;    // data bytes taken
        std::array<std::uint8_t, 16> md5{};  // announced
        bool verified = false;         // final check passed
        bool contentKept = false;
        std::vector<std::uint8_t> content;
    };

    // number tells panels of one run apart: device id and serial "SIM-PANEL-NN".
    explicit CSimulatedPanel(SimOptions options = {}, int number = 1);
    ~CSimulatedPanel();

    // A transport for one new link. Several links may be live at once (each has
    // its own transfer state); the panel's records are shared and locked.
    std::unique_ptr<CUsbTransport> Connect();

    // The panel's side of one link, for emulators that carry the frames
    // themselves (e.g. at the kernel's USB interface): a request frame in, the
    // reply (if any) out, with how late it is due. Packet delays are included.
    class Endpoint {
    public:
        struct Reply {
            std::vector<std::uint8_t> bytes;
            unsigned lateMs = 0;
        };
        virtual ~Endpoint() = default;
        virtual std::optional<Reply> Handle(const std::uint8_t* frame, int length) = 0;
    };
    // Counts as a link opening: null while an "absent" fault applies.
    std::unique_ptr<Endpoint> Attach();

    std::string Serial() const;  // "SIM-PANEL-NN"

    // Identity the panel reports (commands 1 and 2).
    slave_info Identity() const;
    version_info Version() const;

    std::optional<StoredFile> File(const std::string& name) const;
    std::vector<StoredFile> Files() const;
    int RequestsSeen(std::uint8_t command) const;  // frames with a good checksum
    // Every request frame received (for byte-level checks in tests); only the
    // first 64 are kept.
    std::vector<std::vector<std::uint8_t>> FirstRequests() const;

    class Session;  // one link's transfer state

private:
    bool OpeningIsAbsent();

    friend class Session;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qmtools
