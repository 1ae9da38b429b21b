// The real-time list: one-shot reads (kind 3), read-change-writes (kind 6,
// cmdArg in bits 8-15) and writes (kind 7) queued by the FIFO threads and
// served by the real-time pass, with their request files (DataDir + "rtData%d")
// and reply files (DataDir + FILENO in decimal).
//
// GuiRtList, GuiListHead and rtDataFileCount change only under
// z.lists.rt_rwlock held exclusively. AddRtList runs in the FIFO threads; the
// rest in the main thread, which alone changes an entry's fields after it was
// queued. Every function here takes rt_rwlock itself, briefly, and never while
// it holds fileMutex; call them without holding rt_rwlock or fileMutex.
// AddRtList serialises the two FIFO threads with rtAddMutex (taken first).
#pragma once

#include "datafile.h"
#include <zul/records.h>
#include <zul/results.h>
#include "zul_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zul {

inline constexpr uint16_t kRtListSlots = 1024;  // index 0 never used
inline constexpr int kRtKindRead = 3;
inline constexpr int kRtKindRdChgWr = 6;
inline constexpr int kRtKindWrite = 7;

std::string RtRequestFilePath(const Zul& z, uint16_t FILENO);
std::string RtReplyFilePath(const Zul& z, uint16_t FILENO);

// Reads the request file `path` into `into`: the bytes read (fewer when the
// file is shorter), or nothing when it cannot be opened (nothing but zul's
// own regular file is read). Takes fileMutex, under which an old request file
// is rewritten.
std::optional<std::size_t> ReadRtRequestFile(Zul& z, const std::string& path, std::span<uint8_t> into);

// Reads the request file of the queued entry `index` as ReadRtRequestFile
// does: through the descriptor kept since the file was made, when there is
// one (nothing when the file is no longer linked: its name was removed), else
// at its name. Main thread.
std::optional<std::size_t> ReadQueuedRequest(Zul& z, uint16_t index, std::span<uint8_t> into);

// Queues a one-shot request. `data`: for kind 7 the values (GetRegBuffLen
// bytes), for kind 6 the change record (first 16-bit field L, L + 4 bytes);
// unused for kind 3. Returns the new entry's index, or 0 when it was refused
// and answered at once with an error reply: code 2 or 3 while the device is in
// time-out or error and 3 are queued, code 3 past 1,001 queued ("*ZUL*rtDatafile
// too much,=%d"), code 3 for a value too long, data shorter than the kind
// needs, or a request file that cannot be written. The request file is
// complete before the entry becomes visible. Takes rt_rwlock exclusively.
uint16_t AddRtList(Zul& z, const RegRequest& req, uint16_t kind, uint16_t FILENO, std::span<const uint8_t> data);

// Removes the entry's request file and unlinks the entry. An index that is not
// a queued entry prints a message and changes nothing.
void DelRtList(Zul& z, uint16_t index);

// Answers the queued entry `index` (its result already set) and removes it:
// for a finished read or write copies the values into the organisation nodes
// the request covers, removes the request file, takes the entry off the list
// and then makes the reply file appear whole (written under a temporary name
// and renamed into place): its 40 bytes, then for kind 3 with result 1 its
// values, for kind 6 with result 1 two result bytes, all taken from `data`.
// Values never read past `data`. So a client that has read its reply may reuse
// its FILENO at once.
void AnswerRtEntry(Zul& z, uint16_t index, std::span<const uint8_t> data);

// Answers every queued entry with the result `code` (no values) and empties
// the list: what a stop does with the requests it will not serve.
void AnswerQueuedWithError(Zul& z, uint8_t code);

// Error reply for a refused request: the request, kind, code as result, in use
// 1, FILENO, all else 0.
void WriteBackRtDataWhenError(Zul& z, uint16_t FILENO, uint8_t code, const RegRequest& req, uint16_t kind);

// Answers the finished write `index` (result already set by the caller) and
// every identical queued write with the same values, removing them.
void WriteBackRtData_Wr(Zul& z, uint16_t index, std::span<const uint8_t> data);

// Answers the finished read `index` and every queued read that `readReq` (the
// request actually read into `data`) covers, removing them.
void WriteBackRtData_Rd(Zul& z, uint16_t index, const RegRequest& readReq, std::span<const uint8_t> data);

}  // namespace zul
