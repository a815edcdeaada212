/*
 * Remembers which 256-byte units of an address space were added under a stamp and answers whether
 * a range meets them, through nested 64-way bitmaps of rows, blocks, parts and words. Rows, blocks
 * and parts each carry a touched mask, a full mask and a stamp; one with another stamp counts as
 * empty, so a new stamp clears everything without a walk. Add and Overlaps go down only into
 * children covered in part, at most two per node. One thread adds, and a stamp must not return
 * after another was used, since its ranges may be gone.
 */
#include "render/vulkan/range_tracker.h"

#include <algorithm>

namespace Render::Vk {

namespace {

// In 256-byte units: a 16 KiB word is 64 units, a 1 MiB part 4096, a 64 MiB block 2^18 and a
// 4 GiB row 2^24.
constexpr u32 PartShift = 12;
// Each level is 6 bits above the one below, since a node has 64 children, one per bit of a u64.
constexpr u32 BlockShift = 18;
constexpr u32 RowShift = 24;

/// Bits lo..hi (inclusive, both below 64).
constexpr u64 Bits(u64 lo, u64 hi) {
    // A shift by 64 is undefined, so hi 63 has its own case. Bits(2, 4) is 0b11111 without 0b11,
    // that is 0b11100.
    const u64 upper = hi == 63 ? ~u64{0} : (u64{1} << (hi + 1)) - 1;
    return upper & ~((u64{1} << lo) - 1);
}

/// What a unit range [u0, u1] covers of the 64 children (each 2^shift units) of the node whose
/// first unit is base: the children it touches, those it covers whole, and the first and last
/// touched child when it covers them only in part.
struct ChildMasks {
    u64 touched = 0;
    u64 full = 0;
    u64 c0 = 0, c1 = 0;
    bool first_partial = false, last_partial = false;
};

// The range has to meet the node. With base 0 and shift 18, units 0 to 0x5FFFF (96 MiB) touch
// children 0 and 1; the end falls inside child 1, so touched is 0b11 and full 0b01.
ChildMasks Children(u64 base, u32 shift, u64 u0, u64 u1) {
    const u64 node_last = base + (u64{64} << shift) - 1;
    const u64 lo = std::max(u0, base);
    const u64 hi = std::min(u1, node_last);
    ChildMasks m;
    m.c0 = (lo - base) >> shift;
    m.c1 = (hi - base) >> shift;
    m.touched = Bits(m.c0, m.c1);
    const u64 child_mask = (u64{1} << shift) - 1;
    // When both ends lie in one child, a ragged end on either side sets both flags, so the child
    // leaves the full mask and ForPartial visits it once, as the first.
    m.first_partial = (lo & child_mask) != 0 || (m.c0 == m.c1 && (hi & child_mask) != child_mask);
    m.last_partial = (hi & child_mask) != child_mask || (m.c0 == m.c1 && (lo & child_mask) != 0);
    m.full = m.touched;
    if (m.first_partial) {
        m.full &= ~(u64{1} << m.c0);
    }
    if (m.last_partial) {
        m.full &= ~(u64{1} << m.c1);
    }
    return m;
}

/// The partial children of a range, first and last (one when they are the same child).
template <typename F>
bool ForPartial(const ChildMasks& m, F&& f) {
    if (m.first_partial && f(m.c0)) {
        return true;
    }
    if (m.last_partial && m.c1 != m.c0 && f(m.c1)) {
        return true;
    }
    return false;
}

constexpr auto Relaxed = std::memory_order_relaxed;

/// Only the adding thread writes a level: plain read-modify-write through relaxed atomics.
void Or(std::atomic<u64>& value, u64 bits) {
    const u64 old = value.load(Relaxed);
    if ((old | bits) != old) {
        value.store(old | bits, Relaxed);
    }
}

/// Starts a level over under a new stamp; a reader that sees the stamp sees the cleared bits.
template <typename L>
void Restamp(L& level, u64 stamp) {
    level.touched.store(0, Relaxed);
    level.full.store(0, Relaxed);
    level.stamp.store(stamp, std::memory_order_release);
}

} // namespace

RangeTracker::RangeTracker() = default;

RangeTracker::RangeTracker(u64 size_bytes) {
    if (size_bytes != 0) {
        // Index of the block holding the last byte: 64 MiB gives block 0, one byte more gives
        // block 1.
        Grow(((size_bytes - 1) >> 8) >> BlockShift);
    }
}

RangeTracker::~RangeTracker() {
    for (u64 i = 0; i < block_count; ++i) {
        // The leaf arrays are owned through these raw pointers; Grow carries the pointers over and
        // frees none.
        delete leaves[i].load(Relaxed);
    }
}

// The old row and block arrays are freed here, so no Overlaps may run while a range past the
// present end is added. Ranges within the size given to the constructor do not get here.
void RangeTracker::Grow(u64 last_block) {
    const u64 new_blocks = last_block + 1;
    const u64 new_rows = (last_block >> (RowShift - BlockShift)) + 1;
    auto next_rows = std::make_unique<Level[]>(new_rows);
    auto next_blocks = std::make_unique<Level[]>(new_blocks);
    auto next_leaves = std::make_unique<std::atomic<LeafArray*>[]>(new_blocks);
    const auto copy = [](const Level& from, Level& to) {
        to.stamp.store(from.stamp.load(Relaxed), Relaxed);
        to.touched.store(from.touched.load(Relaxed), Relaxed);
        to.full.store(from.full.load(Relaxed), Relaxed);
    };
    for (u64 i = 0; i < row_count; ++i) {
        copy(rows[i], next_rows[i]);
    }
    for (u64 i = 0; i < block_count; ++i) {
        copy(blocks[i], next_blocks[i]);
        next_leaves[i].store(leaves[i].load(Relaxed), Relaxed);
    }
    rows = std::move(next_rows);
    blocks = std::move(next_blocks);
    leaves = std::move(next_leaves);
    row_count = new_rows;
    block_count = new_blocks;
}

void RangeTracker::Add(u64 begin, u64 end, u64 stamp) {
    if (begin >= end) {
        return;
    }
    // The top four bits of the product pick one of 16 slots of earlier ranges. A match means this
    // very range was booked under this stamp, so its bits are set already.
    Memo& slot = memo[(((end * 0x9E3779B97F4A7C15ull) ^ begin) * 0xBF58476D1CE4E5B9ull) >> 60];
    if (slot.begin == begin && slot.end == end && slot.stamp == stamp) {
        return;
    }
    slot = {begin, end, stamp};
    // Rounded outwards to units, with end exclusive: begin 0x1FF and end 0x201 take units 1 and 2.
    // Ranges that share only a unit thus count as overlapping.
    const u64 u0 = begin >> 8;
    const u64 u1 = (end - 1) >> 8;
    const u64 last_block = u1 >> BlockShift;
    if (last_block >= block_count) {
        Grow(last_block);
    }
    for (u64 row = u0 >> RowShift; row <= u1 >> RowShift; ++row) {
        Level& entry = rows[row];
        if (entry.stamp.load(Relaxed) != stamp) {
            Restamp(entry, stamp);
        }
        const ChildMasks m = Children(row << RowShift, BlockShift, u0, u1);
        Or(entry.touched, m.touched);
        Or(entry.full, m.full);
        ForPartial(m, [&](u64 child) {
            // A child already full needs no detail, as queries stop at its full bit. Several
            // partial adds that together fill a child leave that bit clear, and the lower levels
            // answer for it.
            if (!(entry.full.load(Relaxed) & (u64{1} << child))) {
                const u64 block = (row << (RowShift - BlockShift)) + child;
                AddBlock(block, std::max(u0, block << BlockShift),
                         std::min(u1, ((block + 1) << BlockShift) - 1), stamp);
            }
            return false;
        });
    }
}

void RangeTracker::AddBlock(u64 block, u64 u0, u64 u1, u64 stamp) {
    Level& entry = blocks[block];
    if (entry.stamp.load(Relaxed) != stamp) {
        Restamp(entry, stamp);
    }
    const u64 base = block << BlockShift;
    const ChildMasks m = Children(base, PartShift, u0, u1);
    Or(entry.touched, m.touched);
    Or(entry.full, m.full);
    ForPartial(m, [&](u64 part) {
        if (!(entry.full.load(Relaxed) & (u64{1} << part))) {
            const u64 part_base = base + (part << PartShift);
            AddLeaf(block, part, std::max(u0, part_base) - part_base,
                    std::min(u1, part_base + (u64{1} << PartShift) - 1) - part_base, stamp);
        }
        return false;
    });
}

void RangeTracker::AddLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp) {
    LeafArray* array = leaves[block].load(Relaxed);
    // Made when a part of the block is first covered only in part, and kept for later stamps. The
    // release store lets a reader that sees the pointer see the initialised leaves.
    if (!array) {
        array = new LeafArray{};
        leaves[block].store(array, std::memory_order_release);
    }
    Leaf& leaf = (*array)[part];
    if (leaf.stamp.load(Relaxed) != stamp) {
        Restamp(leaf, stamp);
    }
    // Units 60 to 130 give words 0 to 2: m0 is bits 60-63, m1 bits 0-2, and word 1 between them is
    // whole and gets no unit bits, only its mask bits.
    const u64 w0 = a0 >> 6;
    const u64 w1 = a1 >> 6;
    const u64 m0 = Bits(a0 & 63, w0 == w1 ? a1 & 63 : 63);
    const u64 m1 = w1 > w0 ? Bits(0, a1 & 63) : 0;
    const auto write = [&](u64 w, u64 mask) {
        if (mask != ~u64{0} && !(leaf.full.load(Relaxed) & (u64{1} << w))) {
            // Restamping does not clear the words, so a word not yet touched under this stamp may
            // hold old bits and is overwritten rather than added to.
            const bool touched = leaf.touched.load(Relaxed) & (u64{1} << w);
            leaf.words[w].store(touched ? leaf.words[w].load(Relaxed) | mask : mask, Relaxed);
        }
    };
    write(w0, m0);
    if (w1 > w0) {
        write(w1, m1);
    }
    u64 full = Bits(w0, w1);
    if (m0 != ~u64{0}) {
        full &= ~(u64{1} << w0);
    }
    if (w1 > w0 && m1 != ~u64{0}) {
        full &= ~(u64{1} << w1);
    }
    // The words first: a reader that sees a word touched sees its bits.
    std::atomic_thread_fence(std::memory_order_release);
    Or(leaf.touched, Bits(w0, w1));
    Or(leaf.full, full);
}

bool RangeTracker::Overlaps(u64 begin, u64 end, u64 stamp) const {
    if (begin >= end || row_count == 0) {
        return false;
    }
    const u64 u0 = begin >> 8;
    const u64 u1 = (end - 1) >> 8;
    const u64 last_row = std::min<u64>(u1 >> RowShift, row_count - 1);
    for (u64 row = u0 >> RowShift; row <= last_row; ++row) {
        const Level& entry = rows[row];
        if (entry.stamp.load(std::memory_order_acquire) != stamp) {
            continue;
        }
        const ChildMasks m = Children(row << RowShift, BlockShift, u0, u1);
        const u64 e = m.touched & entry.touched.load(Relaxed);
        if (e == 0) {
            continue;
        }
        // A hit without going lower: the query touches a child that is full, or covers whole a
        // child that has something in it. What is left is a ragged end over a partly filled child.
        if ((m.touched & entry.full.load(Relaxed)) != 0 || (e & m.full) != 0) {
            return true;
        }
        const bool hit = ForPartial(m, [&](u64 child) {
            if (!(e & (u64{1} << child))) {
                return false;
            }
            const u64 block = (row << (RowShift - BlockShift)) + child;
            return TestBlock(block, std::max(u0, block << BlockShift),
                             std::min(u1, ((block + 1) << BlockShift) - 1), stamp);
        });
        if (hit) {
            return true;
        }
    }
    return false;
}

bool RangeTracker::TestBlock(u64 block, u64 u0, u64 u1, u64 stamp) const {
    if (block >= block_count || blocks[block].stamp.load(std::memory_order_acquire) != stamp) {
        return false;
    }
    const Level& entry = blocks[block];
    const u64 base = block << BlockShift;
    const ChildMasks m = Children(base, PartShift, u0, u1);
    const u64 e = m.touched & entry.touched.load(Relaxed);
    if (e == 0) {
        return false;
    }
    if ((m.touched & entry.full.load(Relaxed)) != 0 || (e & m.full) != 0) {
        return true;
    }
    return ForPartial(m, [&](u64 part) {
        if (!(e & (u64{1} << part))) {
            return false;
        }
        const u64 part_base = base + (part << PartShift);
        return TestLeaf(block, part, std::max(u0, part_base) - part_base,
                        std::min(u1, part_base + (u64{1} << PartShift) - 1) - part_base, stamp);
    });
}

bool RangeTracker::TestLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp) const {
    const LeafArray* const array = leaves[block].load(std::memory_order_acquire);
    if (!array) {
        return false;
    }
    const Leaf& leaf = (*array)[part];
    if (leaf.stamp.load(std::memory_order_acquire) != stamp) {
        return false;
    }
    const u64 w0 = a0 >> 6;
    const u64 w1 = a1 >> 6;
    const u64 m0 = Bits(a0 & 63, w0 == w1 ? a1 & 63 : 63);
    const u64 m1 = w1 > w0 ? Bits(0, a1 & 63) : 0;
    const u64 d = Bits(w0, w1);
    const u64 touched = leaf.touched.load(Relaxed);
    // Pairs with the release fence in AddLeaf, so the words read below are at least as new as the
    // touched bits.
    std::atomic_thread_fence(std::memory_order_acquire);
    const u64 e = d & touched;
    if (e == 0) {
        return false;
    }
    if ((d & leaf.full.load(Relaxed)) != 0) {
        return true;
    }
    u64 strict = d;
    if (m0 != ~u64{0}) {
        strict &= ~(u64{1} << w0);
    }
    if (w1 > w0 && m1 != ~u64{0}) {
        strict &= ~(u64{1} << w1);
    }
    if ((strict & e) != 0) {
        return true;
    }
    // Only the end words compare single units. After adding units 60 to 130, a query of 131 to 140
    // has bits 3-12 of word 2 against stored bits 0-2, so it misses.
    if ((e & (u64{1} << w0)) && (m0 & leaf.words[w0].load(Relaxed))) {
        return true;
    }
    if (w0 == w1) {
        return false;
    }
    return (e & (u64{1} << w1)) && (m1 & leaf.words[w1].load(Relaxed));
}

} // namespace Render::Vk
