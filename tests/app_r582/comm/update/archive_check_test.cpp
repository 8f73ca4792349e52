// The checks a received archive goes through: its members against the
// folder it is extracted in (archives made with Python's tarfile, see
// vectors/make.sh), tar reading it whole, its digest and the md5 text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/md5/md5.h"
#include "app_r582/comm/update/archive_check.h"
#include "app_r582/comm/update/tar_members.h"
#include "platform/common/runner.h"
#include "tests/app_r582/comm/update/tar_writer.h"
#include "tests/test_tmp.h"

using namespace r582::update;
namespace fs = std::filesystem;

namespace {

std::string vector_path(const std::string& name) { return std::string(R582_UPDATE_VECTORS) + "/" + name; }

std::string tmp_dir() {
    std::string d = r582::test::test_tmp() + "/check";
    fs::create_directories(d);
    return d;
}

std::vector<std::uint8_t> read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& p, const std::vector<std::uint8_t>& b, std::size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(n));
}

// The tar stream inside a fixture, as the decompressor gives it.
std::vector<std::uint8_t> tar_stream(const std::string& archive) {
    auto r = r582::plat::ProcessRunner().run({"gzip", "-dc", archive}, true);
    EXPECT_EQ(r.status, 0);
    return {r.output.begin(), r.output.end()};
}

TEST(TarMembers, HostileArchivesAreRefusedAndInsideLinksPass) {
    const struct {
        const char* file;
        TarVerdict want;
        const char* reason;  // start of the reason given
    } cases[] = {
        {"dotdot.tar.gz", TarVerdict::escapes, "name climbs out"},
        {"absolute.tar.gz", TarVerdict::escapes, "absolute name"},
        {"symlink_out.tar.gz", TarVerdict::escapes, "symlink leads out"},
        {"symlink_then_file.tar.gz", TarVerdict::escapes, "member through a symlink"},
        {"relative_climb.tar.gz", TarVerdict::escapes, "symlink leads out"},
        {"chained_links.tar.gz", TarVerdict::escapes, "symlink leads out: a"},
        {"hardlink_out.tar.gz", TarVerdict::escapes, "hard link out"},
        {"long_dotdot.tar.gz", TarVerdict::escapes, "name climbs out"},
        {"gnu_long_dotdot.tar.gz", TarVerdict::escapes, "name climbs out"},
        {"symlink_out.tar.bz2", TarVerdict::escapes, "symlink leads out"},
        // Read apart by two readers: each hides or moves a symlink out.
        {"pax_blanks_size.tar.gz", TarVerdict::malformed, "pax record whose length is not followed by exactly one space"},
        {"pax_blank_tab_linkpath.tar.gz", TarVerdict::malformed, "pax record whose length is not followed by exactly"},
        {"pax_blank_tab_path.tar.gz", TarVerdict::malformed, "pax record whose length is not followed by exactly"},
        {"pax_blanks_strict.tar.gz", TarVerdict::malformed, "pax record whose length is not followed by exactly"},
        {"pax_blank_before_length.tar.gz", TarVerdict::malformed, "pax record with blanks before its length"},
        {"pax_nul_linkpath.tar.gz", TarVerdict::malformed, "NUL in a pax linkpath"},
        {"pax_nul_path.tar.gz", TarVerdict::malformed, "NUL in a pax path"},
        {"pax_two_headers.tar.gz", TarVerdict::malformed, "two extended headers before one member"},
        {"pax_two_headers_reversed.tar.gz", TarVerdict::malformed, "two extended headers before one member"},
        {"file_named_folder.tar.gz", TarVerdict::malformed, "a file named as a folder: a/"},
        {"two_long_names.tar.gz", TarVerdict::malformed, "two long names before one member"},
        {"two_long_links.tar.gz", TarVerdict::malformed, "two long link names before one member"},
        {"long_name_and_pax_path.tar.gz", TarVerdict::malformed, "a long name and a pax name for one member"},
        {"long_link_and_pax_linkpath.tar.gz", TarVerdict::malformed, "a long name and a pax name for one member"},
        // A hard link to a symlink is that symlink again, in the link's folder.
        {"hardlink_to_symlink_out.tar.gz", TarVerdict::escapes, "symlink leads out: h -> ../a"},
        {"hardlink_to_symlink_under.tar.gz", TarVerdict::escapes, "member through a symlink: h/x"},
        {"hardlink_chain_to_symlink.tar.gz", TarVerdict::escapes, "symlink leads out: d/h2 -> ../../x"},
        // b.so a hard link to a.so, then b.so again with a.so's target: one member.
        {"hardlink_symlink_twice.tar.gz", TarVerdict::inside, ""},
        {"dot_file.tar.gz", TarVerdict::malformed, "the folder itself as a non-folder"},
        // Bounds, at each edge.
        {"name_4095.tar.gz", TarVerdict::inside, ""},
        {"name_4096.tar.gz", TarVerdict::malformed, "name longer than 4,095 bytes"},
        {"component_255.tar.gz", TarVerdict::inside, ""},
        {"component_256.tar.gz", TarVerdict::malformed, "name with a component longer than 255 bytes"},
        {"target_4095.tar.gz", TarVerdict::inside, ""},
        {"target_4096.tar.gz", TarVerdict::malformed, "link target longer than 4,095 bytes"},
        {"inside.tar.gz", TarVerdict::inside, ""},
        {"inside_gnu.tar.bz2", TarVerdict::inside, ""},
        {"inside_links.tar.gz", TarVerdict::inside, ""},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(archive_members(vector_path(c.file), &reason), c.want) << c.file << ": " << reason;
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.file << ": " << reason;
    }
}

// The tree holds at most 65,536 names and folders and 2 MiB of their
// components, each taken at its edge and refused one past it. The archive
// of every name in folders of its own up to the 16 MiB of names (a 19 KB
// .tar.bz2 carries it) is refused at the first bound, holding no more than
// the bound lets it: the tree under 4 MiB.
TEST(TarMembers, TheTreeIsBoundedInNamesAndFolders) {
    namespace tw = r582::tar_writer;
    constexpr std::size_t kNodes = 65536, kText = std::size_t(2) << 20, kTreeBytes = std::size_t(4) << 20;
    const auto fed = [](const std::string& s) {
        TarMemberCheck c;
        c.feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        return c;
    };
    const auto id = [](std::size_t i) {
        std::string s;
        for (int k = 0; k < 3; ++k, i /= 36) s += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
        return s;
    };
    const struct {
        const char* what;
        std::string body;     // the archive but its last member
        std::string at, over;  // the last member's name: to the bound, and one past it
        const char* reason;
    } edges[] = {
        // 32 names of 2,047 one-byte folders and leaves each, then files.
        {"names and folders",
         [&] {
             std::string b, deep;
             for (int k = 0; k < 2046; ++k) deep += "/c";
             for (std::size_t i = 0; i < 32; ++i) b += tw::member(tw::Form::pax, id(i) + deep, '0');
             for (std::size_t i = 0; i + 1 < kNodes - 32 * 2047; ++i)
                 b += tw::member(tw::Form::ustar, "t" + id(i), '0');
             return b;
         }(),
         "z", "z/z", "more than 65,536 names and folders"},
        // Files of 255 bytes each, and the rest to 2 MiB.
        {"their components",
         [&] {
             std::string b;
             for (std::size_t i = 0; i < kText / 255; ++i)
                 b += tw::member(tw::Form::pax, std::string(252, 'c') + id(i), '0');
             return b;
         }(),
         std::string(kText % 255, 'z'), std::string(kText % 255 + 1, 'z'),
         "names and folders over 2 MiB of components in all"},
    };
    for (const auto& e : edges) {
        TarMemberCheck at = fed(e.body + tw::member(tw::Form::pax, e.at, '0') + tw::end());
        EXPECT_EQ(at.finish(), TarVerdict::inside) << e.what << ": " << at.reason();
        TarMemberCheck over = fed(e.body + tw::member(tw::Form::pax, e.over, '0') + tw::end());
        EXPECT_EQ(over.finish(), TarVerdict::malformed) << e.what;
        EXPECT_EQ(over.reason(), e.reason) << e.what;
        EXPECT_LE(over.tree_nodes(), kNodes) << e.what;
        EXPECT_LE(over.held_bytes(), kTreeBytes) << e.what;
    }

    // Every name 4,095 bytes of one-byte folders of its own.
    std::string own, deep;
    for (int k = 0; k < 2046; ++k) deep += "d/";
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; bytes + 4095 <= TarMemberCheck::kMaxNameBytes; ++i, bytes += 4095)
        own += tw::member(tw::Form::pax, id(i) + "/" + deep.substr(2) + "f", '0', {}, "x");
    TarMemberCheck c = fed(own + tw::end());
    EXPECT_EQ(c.finish(), TarVerdict::malformed);
    EXPECT_EQ(c.reason(), "more than 65,536 names and folders");
    EXPECT_LE(c.tree_nodes(), kNodes);
    EXPECT_LE(c.held_bytes(), kTreeBytes);
    std::printf("own folders up to 16 MiB of names: refused after %zu members, holding %zu names and folders in %zu "
                "bytes\n",
                c.members(), c.tree_nodes(), c.held_bytes());
}

// All names and targets together are held to 16 MiB: at the cap an archive
// passes, a byte more is refused. A hard link to a symlink counts the
// target again, as it is walked again from the link's folder.
TEST(TarMembers, NamesAndTargetsAreBoundedInAll) {
    namespace tw = r582::tar_writer;
    constexpr std::uint64_t kCap = std::uint64_t(16) << 20;
    const auto fed = [](const std::string& s) {
        TarMemberCheck c;
        c.feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        return c;
    };
    std::string body;
    std::uint64_t total = 0;
    const std::string deep = [] {
        std::string d;
        for (int i = 0; i < 15; ++i) d += std::string(255, 'c') + "/";
        return d;
    }();
    for (int i = 0; total + 4095 <= kCap; ++i, total += 4095) {
        const std::string last = std::to_string(10000 + i);
        body += tw::member(tw::Form::pax, deep + std::string(255 - last.size(), 'c') + last, '0');
    }
    ASSERT_EQ(kCap - total, 1u);
    TarMemberCheck at = fed(body + tw::member(tw::Form::pax, "z", '0') + tw::end());
    EXPECT_EQ(at.finish(), TarVerdict::inside) << at.reason();
    TarMemberCheck over = fed(body + tw::member(tw::Form::pax, "zz", '0') + tw::end());
    EXPECT_EQ(over.finish(), TarVerdict::malformed);
    EXPECT_EQ(over.reason(), "names and link targets over 16 MiB in all");

    // About 4,100 hard links of a few bytes each, to one symlink of 4,095.
    std::string target;
    while (target.size() < 4093) target += "a/";
    target += "x";
    std::string links = tw::member(tw::Form::pax, "l", '2', target);
    for (int i = 0; i < 4200; ++i) links += tw::member(tw::Form::ustar, "h" + std::to_string(i), '1', "l");
    TarMemberCheck copies = fed(links + tw::end());
    EXPECT_EQ(copies.finish(), TarVerdict::malformed);
    EXPECT_EQ(copies.reason(), "names and link targets over 16 MiB in all");
    EXPECT_LT(copies.members(), 4100u);
}

// What a member met long before meant is still known after thousands of
// others: a symlink named again or walked through, hard links' originals,
// a symlink another one's target walks through.
TEST(TarMembers, MembersStoredLongBeforeAreStillFound) {
    namespace tw = r582::tar_writer;
    using F = tw::Form;
    std::string filler, chain = tw::member(F::ustar, "a0", '0');
    for (int i = 0; i < 3000; ++i) filler += tw::member(F::ustar, "f/" + std::to_string(i), '0');
    for (int i = 1; i < 3000; ++i)
        chain += tw::member(F::ustar, "a" + std::to_string(i), '1', "a" + std::to_string(i - 1));
    const struct {
        const char* what;
        std::string before, after;
        TarVerdict want;
        const char* reason;
    } cases[] = {
        {"through a symlink", tw::member(F::ustar, "l", '2', "d"), tw::member(F::ustar, "l/x", '0'),
         TarVerdict::escapes, "member through a symlink: l/x"},
        {"a symlink again", tw::member(F::ustar, "l", '2', "d"), tw::member(F::ustar, "l", '2', "e"),
         TarVerdict::malformed, "symlink stored again with another target: l"},
        {"a hard link's original", tw::member(F::ustar, "a", '0'), tw::member(F::ustar, "h", '1', "a"),
         TarVerdict::inside, ""},
        // Each member looked up by the next: the one added as the tree grows
        // too, before it grows again.
        {"a chain of hard links", chain, "", TarVerdict::inside, ""},
        {"a symlink on another's way", tw::member(F::ustar, "d/up", '2', ".."),
         tw::member(F::ustar, "k", '2', "d/up/.."), TarVerdict::escapes, "symlink leads out: k -> d/up/.."},
    };
    for (const auto& c : cases) {
        const std::string s = c.before + filler + c.after + tw::end();
        TarMemberCheck check;
        check.feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        EXPECT_EQ(check.finish(), c.want) << c.what << ": " << check.reason();
        EXPECT_EQ(check.reason(), c.reason) << c.what;
    }
}

// A stream cut anywhere, or with something behind its end, is no archive
// the check vouches for; the whole one is.
TEST(TarMembers, CutOrExtendedStreamsAreMalformed) {
    std::vector<std::uint8_t> s = tar_stream(vector_path("inside.tar.gz"));
    ASSERT_GT(s.size(), 4096u);
    // The members end before the first zero block.
    std::size_t end = 0;
    for (std::size_t at = 0; at + 512 <= s.size(); at += 512) {
        bool zero = true;
        for (std::size_t i = 0; i < 512; ++i) zero = zero && s[at + i] == 0;
        if (zero) {
            end = at;
            break;
        }
    }
    ASSERT_GT(end, 0u);
    for (std::size_t cut : {std::size_t(1), std::size_t(511), std::size_t(512), std::size_t(700), end - 512, end - 1,
                            end}) {
        TarMemberCheck c;
        c.feed(s.data(), cut);
        EXPECT_EQ(c.finish(), TarVerdict::malformed) << "cut at " << cut;
    }
    TarMemberCheck whole;
    for (std::size_t i = 0; i < s.size(); i += 333) whole.feed(s.data() + i, std::min<std::size_t>(333, s.size() - i));
    EXPECT_EQ(whole.finish(), TarVerdict::inside) << whole.reason();
    EXPECT_EQ(whole.members(), 7u);

    std::vector<std::uint8_t> twice = s;
    std::copy(s.begin(), s.begin() + 512, twice.begin() + std::ptrdiff_t(end + 1024));
    TarMemberCheck behind;
    behind.feed(twice.data(), twice.size());
    EXPECT_EQ(behind.finish(), TarVerdict::malformed) << behind.reason();

    std::vector<std::uint8_t> bad = s;
    bad[10] ^= 1;  // a name byte: the header checksum fails
    TarMemberCheck sum;
    sum.feed(bad.data(), bad.size());
    EXPECT_EQ(sum.finish(), TarVerdict::malformed);
    EXPECT_EQ(sum.reason(), "header checksum wrong");
}

// tar must read the archive through: a truncated one fails even though
// nothing says so before the decompressor reaches the cut.
TEST(ArchiveCheck, TarReadsTheWholeArchiveOrRefusesIt) {
    std::string dir = tmp_dir();
    for (const char* f : {"inside.tar.gz", "inside_gnu.tar.bz2"}) {
        std::vector<std::uint8_t> b = read_bytes(vector_path(f));
        std::string whole = dir + "/" + f, cut = dir + "/cut_" + std::string(f);
        write_bytes(whole, b, b.size());
        write_bytes(cut, b, b.size() * 2 / 3);
        EXPECT_TRUE(archive_lists(whole)) << f;
        EXPECT_FALSE(archive_lists(cut)) << f;
        std::string reason;
        EXPECT_EQ(archive_members(cut, &reason), TarVerdict::malformed) << f << ": " << reason;
    }
    EXPECT_FALSE(archive_lists(dir + "/missing.tar.gz"));
    EXPECT_EQ(compression_of("app_driver.tar.bz2"), Compression::bzip2);
    EXPECT_EQ(compression_of("trc_firmware.tar.gz"), Compression::gzip);
}

TEST(ArchiveCheck, FileDigestInPieces) {
    std::string p = tmp_dir() + "/digest.bin";
    std::vector<std::uint8_t> b(5000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 7 + 3);
    write_bytes(p, b, b.size());
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, b.data(), unsigned(b.size()));
    std::uint8_t want[16], got[16];
    MD5Final(want, &ctx);
    ASSERT_TRUE(file_md5(p, got));
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 16), std::vector<std::uint8_t>(want, want + 16));
    EXPECT_FALSE(file_md5(p + ".missing", got));
}

TEST(ArchiveCheck, Md5TextMustNameThisArchiveWithThisDigest) {
    // MD5 of "abc".
    const std::uint8_t d[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    const std::string hex = "900150983cd24fb0d6963f7d28e17f72";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {hex + "  app_driver.tar.bz2\n", true},
        {hex + " *app_driver.tar.bz2\n", true},
        {hex + "  ./app_driver.tar.bz2\r\n", true},
        {"900150983CD24FB0D6963F7D28E17F72  app_driver.tar.bz2", true},
        {"MD5 (app_driver.tar.bz2) = " + hex + "\n", true},
        {hex + "  app_driver.tar.bz2\n" + std::string(3, '\0'), true},
        {hex + "  other.tar.bz2\n", false},  // the check would pass on another file
        {hex + "  app_driver.tar.bz2\n" + hex + "  other.tar.bz2\n", false},
        {"00000000000000000000000000000000  app_driver.tar.bz2\n", false},
        {hex + "  /mnt/flash/update/app_driver.tar.bz2\n", false},
        {hex + " app_driver.tar.bz2\n", false},
        {hex + "  app_driver.tar.bz2 \n", false},
        {"garbage\n" + hex + "  app_driver.tar.bz2\n", false},
        {"", false},
        {"\n\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_text_names(c.text, "app_driver.tar.bz2", d), c.ok) << "[" << c.text << "]";
}

}  // namespace
