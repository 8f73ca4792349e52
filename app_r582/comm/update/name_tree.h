// The names of an archive as a tree of path components: a node per
// component, found from its parent and its text in constant time, so that a
// walk costs what its name's bytes cost. The hashing is keyed at random per
// tree: names chosen to collide cannot make the walk slow. The tree is
// bounded in its nodes and in the text of their components, and grows
// within those bounds, so that it never holds more than a few MiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace r582::update {

class NameTree {
public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);
    // Names and folders below the root, and the bytes of their components
    // together: far above any archive the card is sent.
    static constexpr std::size_t kMaxNodes = 65536;
    static constexpr std::size_t kMaxText = std::size_t(2) << 20;

    NameTree();
    // The child of a node by its component (at most 255 bytes), or kNone.
    std::uint32_t find(std::uint32_t parent, std::string_view component) const;
    // The same, made (kind 0, value 0) when there is none yet; kNone when
    // making it would pass a bound.
    std::uint32_t find_or_add(std::uint32_t parent, std::string_view component);
    std::uint32_t parent(std::uint32_t node) const { return nodes_[node].parent; }
    // What the user keeps per node.
    std::uint8_t kind(std::uint32_t node) const { return nodes_[node].kind; }
    std::uint32_t value(std::uint32_t node) const { return nodes_[node].value; }
    void set(std::uint32_t node, std::uint8_t kind, std::uint32_t value);
    // Components from the top, joined by '/' (for messages).
    std::string path(std::uint32_t node) const;
    std::size_t size() const { return nodes_.size(); }
    // Names and folders held, the root left out, and the bytes the tree
    // holds for them (what it has allocated).
    std::size_t nodes() const { return nodes_.size() - 1; }
    std::size_t bytes() const;

private:
    struct Node {
        std::uint32_t parent;
        std::uint32_t text;  // offset of the component in text_
        std::uint8_t len;
        std::uint8_t kind;
        std::uint32_t value;
    };
    std::uint32_t hash(std::uint32_t parent, std::string_view component) const;
    std::string_view text(const Node& n) const { return {text_.data() + n.text, n.len}; }
    // The slot holding the child, or the empty one where it would go.
    std::size_t probe(std::uint32_t h, std::uint32_t parent, std::string_view component) const;
    void grow();

    std::uint64_t key_[2];
    std::vector<Node> nodes_;
    std::vector<char> text_;  // a vector: its reserve allocates what is asked
    // Open addressing: the hash in the high half, node + 1 in the low half
    // (0: empty), so that probing and growing touch no node.
    std::vector<std::uint64_t> slots_;
};

// Makes room for n more elements as push_back would (doubling), but not
// past the bound while within it: a vector at its bound has allocated no
// more than it.
template <class C>
void room_within(C& c, std::size_t n, std::size_t bound) {
    const std::size_t need = c.size() + n;
    if (need <= c.capacity()) return;
    const std::size_t doubled = std::max(c.capacity() * 2, need);
    c.reserve(need <= bound ? std::min(doubled, bound) : doubled);
}

}  // namespace r582::update
