// Member check of a tar stream before anything is extracted from it: reads
// the headers (ustar, GNU long names and pax records) of the decompressed
// stream piece by piece and tells whether extracting it could write outside
// the folder it is extracted in: an absolute name, a ".." component, a
// symlink whose target leads out (followed through the archive's other
// symlinks; a hard link to a symlink is one more symlink), a member or a
// hard link through a symlink.
//
// Readers of the format differ where it leaves room, so the check reads
// strictly: what two readers could read apart is refused (a pax record
// with other blanks than one space after its length, a NUL in a pax name,
// two extended headers or two long names before one member, a long name
// beside a pax name, a file named as a folder, a symlink stored again with
// another target), and so is whatever the check cannot reason about
// (unknown member types, sparse files, a global name, a header checksum
// tar would not take, a size field tar calls blank, a stream cut short) or
// that tar could not extract (a hard link to a folder or to nothing stored
// before it, a member under a file or over a folder). Header numbers are
// read as tar reads them, the checksum as octal only. The same symlink
// stored twice (same path, same target) is one member.
//
// Callers run archive_lists first, so that an archive tar itself cannot
// read through is refused before the check is asked about it.
//
// Bounds: names and link targets as the system's tar bounds them (4,095
// bytes, components of 255), and 16 MiB of names and targets in all; the
// tree of components at most 65,536 names and folders with 2 MiB of
// component text (about 4 MiB with its index), past which the archive is
// malformed. The check keeps no more than the tree, 24 bytes per symlink
// and the symlink targets (within the 16 MiB): at most its targets plus 6
// MiB, besides the extended header it is reading (at most 1 MiB). Its work
// grows with the name bytes and no faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_r582/comm/update/name_tree.h"

namespace r582::update {

enum class TarVerdict {
    inside,     // every member stays in the folder
    escapes,    // a member would write outside it
    malformed,  // not a tar stream the check can vouch for
};

class TarMemberCheck {
public:
    // A name or link target, one component of it, and all names and
    // targets of the archive together; beyond the first two the system's
    // tar fails, and transfers are a few megabytes.
    static constexpr std::size_t kMaxName = 4095;
    static constexpr std::size_t kMaxComponent = 255;
    static constexpr std::uint64_t kMaxNameBytes = std::uint64_t(16) << 20;

    void feed(const std::uint8_t* data, std::size_t n);
    // After the last piece. The first refusal is kept, with its reason.
    TarVerdict finish();
    const std::string& reason() const { return reason_; }
    std::size_t members() const { return members_; }
    // What the check keeps of the members read so far: the names and
    // folders of its tree, and the bytes it has allocated for the tree, the
    // symlinks and their targets.
    std::size_t tree_nodes() const { return tree_.nodes(); }
    std::size_t held_bytes() const;

private:
    enum class Mode { header, skip, collect, ended };
    // What a path of the folder holds once the member that names it is out.
    enum Kind : std::uint8_t { implied = 0, folder, file, symlink };
    struct Link {
        std::uint32_t node;    // the symlink's own node
        std::uint32_t target;  // offset of its target in targets_
        std::uint16_t target_len;
        std::uint8_t state = 0;  // 0 not resolved, 1 resolving, 2 resolved inside
        std::uint8_t depth = 0;  // symlinks followed to resolve it, itself among them
        // Where it leads: a node, and how many components below it the
        // archive does not hold.
        std::uint32_t at = 0, below = 0;
    };
    enum class Lead { inside, out, loop };

    void on_block(const std::uint8_t* b);
    void on_header(const std::uint8_t* b);
    void on_collected();
    bool on_member(char type, const std::string& name, const std::string& link);
    bool hard_link_kind(const std::string& name, const std::string& link, Kind* kind, std::uint32_t* original);
    bool refuse(TarVerdict v, std::string why);
    bool tree_full();
    std::string_view target_of(std::uint32_t link) const;
    bool bounded(std::string_view what, std::string_view text);
    bool parse_pax(const std::string& text, bool global);
    bool check_links();
    Lead resolve(std::uint32_t link, int nesting);

    TarVerdict verdict_ = TarVerdict::inside;
    std::string reason_;
    Mode mode_ = Mode::header;
    std::uint8_t block_[512] = {};
    std::size_t have_ = 0;       // bytes of block_ filled
    std::uint64_t left_ = 0;     // data bytes still to skip or collect
    char collect_type_ = 0;      // 'L', 'K', 'x' or 'g'
    std::string collected_;
    bool ended_ = false;         // the end-of-archive block was seen
    // What the next member takes from the extended headers before it.
    std::string long_name_, long_link_, pax_path_, pax_link_;
    bool has_long_name_ = false, has_long_link_ = false, has_pax_path_ = false, has_pax_link_ = false;
    bool has_pax_size_ = false;
    bool has_pax_ = false;  // an extended header since the last member
    std::uint64_t pax_size_ = 0;

    std::size_t members_ = 0;
    std::uint64_t name_bytes_ = 0;
    NameTree tree_;              // every path a member names or passes
    std::vector<char> targets_;  // symlink targets, each stored once
    std::vector<Link> links_;    // symlinks, in archive order
};

}  // namespace r582::update
