// The names of an archive as a tree of path components: a node per
// component, found from its parent and its text in constant time, so that a
// walk costs what its name's bytes cost. The hashing is keyed at random per
// tree: names chosen to collide cannot make the walk slow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace r582::update {

class NameTree {
public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);

    NameTree();
    // The child of a node by its component (at most 255 bytes), or kNone.
    std::uint32_t find(std::uint32_t parent, std::string_view component) const;
    // The same, made (kind 0, value 0) when there is none yet.
    std::uint32_t find_or_add(std::uint32_t parent, std::string_view component);
    std::uint32_t parent(std::uint32_t node) const { return nodes_[node].parent; }
    // What the user keeps per node.
    std::uint8_t kind(std::uint32_t node) const { return nodes_[node].kind; }
    std::uint32_t value(std::uint32_t node) const { return nodes_[node].value; }
    void set(std::uint32_t node, std::uint8_t kind, std::uint32_t value);
    // Components from the top, joined by '/' (for messages).
    std::string path(std::uint32_t node) const;
    std::size_t size() const { return nodes_.size(); }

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
    std::string text_;
    // Open addressing: the hash in the high half, node + 1 in the low half
    // (0: empty), so that probing and growing touch no node.
    std::vector<std::uint64_t> slots_;
};

}  // namespace r582::update
