/*
 * Stores path components as numbered nodes and finds them through an open-addressed table of
 * 64-bit slots. hash() mixes the parent's number with the component, probe() turns the result into
 * a slot, and find() and find_or_add() read or fill that slot. Node numbers are indexes into
 * nodes_ and nodes are not removed, so a number stays valid while the tree lives, although the
 * vectors may move. The table size must stay a power of two, because positions are taken with a
 * mask.
 */
#include "app_r582/comm/update/name_tree.h"

#include <bit>
#include <random>

namespace r582::update {
namespace {

struct Sip {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

std::uint64_t random_word() {
    try {
        std::random_device rd;
        return std::uint64_t(rd()) << 32 | rd();
    } catch (...) {
        // No entropy source: the tree still works, only with a key one could guess.
        return 0x9e3779b97f4a7c15u;
    }
}

}  // namespace

NameTree::NameTree() : key_{random_word(), random_word()} {
    // The root takes index 0 but gets no slot, so lookups cannot return it.
    nodes_.push_back({kNone, 0, 0, 0, 0});
    slots_.assign(64, 0);
}

// SipHash-2-4 of the parent's number (one word) and the component; its
// low half.
std::uint32_t NameTree::hash(std::uint32_t parent, std::string_view c) const {
    Sip s{0x736f6d6570736575u ^ key_[0], 0x646f72616e646f6du ^ key_[1], 0x6c7967656e657261u ^ key_[0],
          0x7465646279746573u ^ key_[1]};
    s.block(parent);
    std::size_t i = 0;
    for (; i + 8 <= c.size(); i += 8) {
        std::uint64_t m = 0;
        // Bytes are placed by shifting, lowest first, so the word does not depend on the machine's
        // byte order.
        for (std::size_t k = 0; k < 8; ++k) m |= std::uint64_t(std::uint8_t(c[i + k])) << (8 * k);
        s.block(m);
    }
    // The top byte carries the length modulo 256, with 8 added for the parent's word; the up to 7
    // leftover bytes fit below it. Ten characters give one full block, then a last word with two
    // characters and 18 on top.
    std::uint64_t last = std::uint64_t(c.size() + 8) << 56;
    for (std::size_t k = 0; i + k < c.size(); ++k) last |= std::uint64_t(std::uint8_t(c[i + k])) << (8 * k);
    s.block(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) s.round();
    return std::uint32_t(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

// Ends only at a match or an empty slot, so the table must never be full; find_or_add() sees to
// that.
std::size_t NameTree::probe(std::uint32_t h, std::uint32_t parent, std::string_view c) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        const std::uint64_t s = slots_[at];
        if (s == 0) return at;
        // Comparing the stored hash first avoids reading the node and its text for most
        // mismatches.
        if (std::uint32_t(s >> 32) != h) continue;
        const Node& n = nodes_[std::uint32_t(s) - 1];
        if (n.parent == parent && text(n) == c) return at;
    }
}

std::uint32_t NameTree::find(std::uint32_t parent, std::string_view c) const {
    const std::uint64_t s = slots_[probe(hash(parent, c), parent, c)];
    return s == 0 ? kNone : std::uint32_t(s) - 1;
}

std::uint32_t NameTree::find_or_add(std::uint32_t parent, std::string_view c) {
    const std::uint32_t h = hash(parent, c);
    std::size_t at = probe(h, parent, c);
    if (slots_[at] != 0) return std::uint32_t(slots_[at]) - 1;
    if (nodes() >= kMaxNodes || text_.size() + c.size() > kMaxText) return kNone;
    // At most half the slots full (the root has none).
    if (nodes_.size() * 2 > slots_.size()) {
        grow();
        at = probe(h, parent, c);
    }
    const std::uint32_t id = std::uint32_t(nodes_.size());
    // Both vectors get their room before either changes, so a failed allocation here leaves no
    // node without its text or slot.
    room_within(nodes_, 1, kMaxNodes + 1);
    room_within(text_, c.size(), kMaxText);
    nodes_.push_back({parent, std::uint32_t(text_.size()), std::uint8_t(c.size()), 0, 0});
    text_.insert(text_.end(), c.begin(), c.end());
    slots_[at] = std::uint64_t(h) << 32 | (id + 1);
    return id;
}

void NameTree::grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t s : old) {
        if (s == 0) continue;
        // The hash kept in the slot gives the new position without rehashing. Entries are distinct
        // already, so any empty slot on the way will do.
        std::size_t at = std::uint32_t(s >> 32) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

std::size_t NameTree::bytes() const {
    return nodes_.capacity() * sizeof(Node) + text_.capacity() + slots_.capacity() * sizeof(std::uint64_t);
}

void NameTree::set(std::uint32_t node, std::uint8_t kind, std::uint32_t value) {
    nodes_[node].kind = kind;
    nodes_[node].value = value;
}

std::string NameTree::path(std::uint32_t node) const {
    std::vector<std::string_view> up;
    // Collects from the node upwards, hence the reversed loop below; the root yields an empty
    // string.
    for (; node != kRoot && node != kNone; node = nodes_[node].parent) up.push_back(text(nodes_[node]));
    std::string p;
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
        if (!p.empty()) p += '/';
        p += *it;
    }
    return p;
}

}  // namespace r582::update
