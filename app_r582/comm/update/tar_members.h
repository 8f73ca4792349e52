// Member check of a tar stream before anything is extracted from it: reads
// the headers (ustar, GNU long names and pax records) of the decompressed
// stream piece by piece and tells whether extracting it could write outside
// the folder it is extracted in: an absolute name, a ".." component, a
// symlink whose target leads out (followed through the archive's other
// symlinks), a member or a hard link through a symlink. Whatever the check
// cannot reason about (unknown member types, sparse files, a global name, a
// bad header checksum, a stream cut short) is refused too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace r582::update {

enum class TarVerdict {
    inside,     // every member stays in the folder
    escapes,    // a member would write outside it
    malformed,  // not a tar stream the check can vouch for
};

class TarMemberCheck {
public:
    void feed(const std::uint8_t* data, std::size_t n);
    // After the last piece. The first refusal is kept, with its reason.
    TarVerdict finish();
    const std::string& reason() const { return reason_; }
    std::size_t members() const { return members_; }

private:
    enum class Mode { header, skip, collect, ended };
    struct Member {
        std::string path;  // components joined, no leading "./"
        char type;
        std::string link;  // symlink target or hard link name as stored
    };

    void on_block(const std::uint8_t* b);
    void on_header(const std::uint8_t* b);
    void on_collected();
    void on_member(const Member& m);
    bool refuse(TarVerdict v, std::string why);
    bool parse_pax(const std::string& text, bool global);
    // False (and refused) when a path leads out of the folder.
    bool check_links();
    bool resolves_inside(std::vector<std::string> dir, const std::string& target, int depth);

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
    std::uint64_t pax_size_ = 0;

    std::size_t members_ = 0;
    std::vector<Member> links_;                  // symlinks and hard links, in order
    std::map<std::string, std::string> symlinks_;  // path -> target
    std::set<std::string> non_links_;            // paths stored as anything else
    std::vector<std::string> paths_;             // every member's path
};

}  // namespace r582::update
