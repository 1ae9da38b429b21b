// A doubly linked list threaded through a fixed array of slots, as the fast
// list (FastEntry) and the real-time list (RtEntry) keep their members, and
// as they are written raw into reply files: slot 0 is never used, the first
// member's `prev` is 0, the last one's `next` is kEndOfChain, a free slot has
// `inUse` 0, and the head counts the members and remembers where the search
// for a free slot starts. The caller holds the list's lock.
#pragma once

#include <zul/records.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zul {

// The first free slot from head.nextFree on (past the last wrapping to 1),
// kept as the next search's start; 0 when every slot is in use.
template <class Entry, std::size_t N>
uint16_t TakeFreeSlot(ListHead& head, const std::array<Entry, N>& slots) {
    uint16_t at = head.nextFree;
    for (std::size_t tries = 0; tries + 1 < N; ++tries, ++at) {
        if (at == 0 || at >= N) at = 1;
        if (slots[at].inUse == 0) {
            head.nextFree = at;
            return at;
        }
    }
    return 0;
}

// Stores `entry` in the free slot `at` and links it in front of the member
// `before`, or after the last one when `before` is 0.
template <class Entry, std::size_t N>
void LinkSlot(ListHead& head, std::array<Entry, N>& slots, uint16_t at, Entry entry, uint16_t before = 0) {
    if (head.count == 0) {
        entry.prev = 0;
        entry.next = kEndOfChain;
        head.first = head.last = at;
    } else if (before != 0) {
        entry.prev = slots[before].prev;
        entry.next = before;
        slots[before].prev = at;
        if (entry.prev == 0) head.first = at;
        else slots[entry.prev].next = at;
    } else {
        entry.prev = head.last;
        entry.next = kEndOfChain;
        slots[head.last].next = at;
        head.last = at;
    }
    ++head.count;
    slots[at] = entry;
}

// Takes the member in slot `at` off the chain and frees its slot.
template <class Entry, std::size_t N>
void UnlinkSlot(ListHead& head, std::array<Entry, N>& slots, uint16_t at) {
    Entry& e = slots[at];
    if (e.prev != 0) {
        slots[e.prev].next = e.next;
        if (e.next == kEndOfChain) head.last = e.prev;
        else slots[e.next].prev = e.prev;   // keeps the backward links whole
        --head.count;
    } else if (e.next == kEndOfChain) {
        head = ListHead{0, head.nextFree, 0, 0};
    } else {
        slots[e.next].prev = 0;
        head.first = e.next;
        --head.count;
    }
    e.inUse = 0;
}

}  // namespace zul
