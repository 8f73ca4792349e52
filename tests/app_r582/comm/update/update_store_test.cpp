// The flash store of an archive and its md5 text: a cut (power loss) before
// any copy or rename leaves the old pair or the new one under the fixed
// names, file by file; a flash copy with the wrong digest never takes over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/md5/md5.h"
#include "app_r582/comm/update/update_store.h"
#include "tests/test_tmp.h"

using namespace r582::update;
namespace fs = std::filesystem;

namespace {

// Empties the folder left under this name by an earlier run or case. The cut test uses the names
// probe, cut0, cut1 and so on in both of its passes, so without the removal the second pass would
// begin with the first one's links and sets.
std::string tmp_dir(const std::string& name) {
    std::string d = r582::test::test_tmp() + "/store/" + name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Makes the parent folder first, since tmp_dir does not create shm or update. The stream is a
// temporary, so the bytes are flushed and the file is closed before put returns and the store can
// read it.
void put(const std::string& p, const std::string& bytes) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Opening follows symlinks, so a plain file and the linked form read alike. A missing file or a
// dangling link gives nullopt, which differs from an empty file.
std::optional<std::string> get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both halves must match, so an old archive beside a new md5 text equals neither kOldPair nor
// kNewPair.
struct Pair {
    std::optional<std::string> archive, md5;
    bool operator==(const Pair&) const = default;
};

std::string show(const Pair& p) {
    auto s = [](const std::optional<std::string>& v) { return v ? "[" + v->substr(0, 12) + "]" : "(none)"; };
    return s(p.archive) + " " + s(p.md5);
}

void digest_of(const std::string& bytes, std::uint8_t out[16]) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size()));
    MD5Final(out, &c);
}

// An update folder with an archive pair of one type and another type's
// pair beside it, which no install of the first may touch.
class Store {
public:
    // The member list reads root_ to build at_, so root_ has to stay declared ahead of it. md5_dir
    // moves only the md5 text; the archive stays in update.
    explicit Store(const std::string& name, const std::string& md5_dir = "update")
        : root_(tmp_dir(name)), at_{root_ + "/update", "app_driver.tar.bz2", root_ + "/" + md5_dir + "/md5.txt"} {
        put(root_ + "/shm/new.tar.bz2", kNew);
        put(root_ + "/update/trc_firmware.tar.gz", "trc archive");
        put(root_ + "/update/md5_trc.txt", "trc text");
    }
    void plain_old_pair() {
        put(at_.dir + "/app_driver.tar.bz2", kOld);
        put(at_.md5_path, kOldText);
    }
    // Writes the source again on each call, so a retry does not depend on what a cut install left
    // in shm. The digest is taken from the same bytes and therefore matches.
    StoreResult install(const std::string& bytes = kNew, const std::string& text = kNewText) {
        put(root_ + "/shm/new.tar.bz2", bytes);
        std::uint8_t d[16];
        digest_of(bytes, d);
        return store_pair(at_, root_ + "/shm/new.tar.bz2", text, d);
    }
    Pair pair() const { return {get(at_.dir + "/app_driver.tar.bz2"), get(at_.md5_path)}; }
    bool others_untouched() const {
        return get(root_ + "/update/trc_firmware.tar.gz") == "trc archive" &&
               get(root_ + "/update/md5_trc.txt") == "trc text";
    }
    // The iterator throws if the folder of sets does not exist, so call this only after an install
    // has made it.
    std::size_t sets() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(at_.dir + "/.app_driver.tar.bz2.sets")) n += e.is_directory();
        return n;
    }
    const StoredPair& at() const { return at_; }
    std::string root() const { return root_; }

    static inline const std::string kOld = "old archive bytes", kOldText = "old md5 text\n";
    static inline const std::string kNew = "new archive bytes, longer", kNewText = "new md5 text\n";

private:
    std::string root_;
    StoredPair at_;
};

const Pair kOldPair{Store::kOld, Store::kOldText};
const Pair kNewPair{Store::kNew, Store::kNewText};

// The steps an install asks the cut hook about, in order.
std::vector<std::string> steps_of(Store& s) {
    std::vector<std::string> steps;
    // Answering false lets each step go ahead, so one complete install yields the whole list. The
    // hook holds a reference to the local vector and must be cleared before the return.
    set_install_cut([&](const std::string& step) {
        steps.push_back(step);
        return false;
    });
    EXPECT_EQ(s.install(), StoreResult::stored);
    set_install_cut({});
    return steps;
}

// Cuts each step in turn, from plain files (the first install) and from
// the linked form (every later one); after each cut the next install
// completes and tidies up.
TEST(UpdateStore, CutAtEveryStepLeavesTheOldOrTheNewPair) {
    for (bool first : {true, false}) {
        auto setup = [&](const std::string& name) {
            Store s(name);
            s.plain_old_pair();
            if (!first) {
                EXPECT_EQ(s.install(Store::kOld, Store::kOldText), StoreResult::stored);
            }
            // Store has no destructor that deletes its folder, so the returned object still names
            // live files.
            return s;
        };
        Store probe = setup("probe");
        std::vector<std::string> steps = steps_of(probe);
        EXPECT_EQ(probe.pair(), kNewPair);
        // Guards the loop below: with an empty list it would pass without testing a single cut.
        ASSERT_GE(steps.size(), first ? 8u : 3u);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Store s = setup("cut" + std::to_string(i));
            std::size_t asked = 0;
            // True for question i alone: with i = 2 the answers are false, false, true. This
            // relies on the install asking in the same order as the probe, which began from the
            // same setup.
            set_install_cut([&](const std::string&) { return asked++ == i; });
            StoreResult r = s.install();
            set_install_cut({});
            EXPECT_EQ(r, StoreResult::cut) << steps[i];
            Pair p = s.pair();
            EXPECT_TRUE(p == kOldPair || p == kNewPair) << (first ? "first, " : "later, ") << steps[i] << ": " << show(p);
            EXPECT_TRUE(s.others_untouched()) << steps[i];
            ASSERT_EQ(s.install(), StoreResult::stored) << steps[i];
            EXPECT_EQ(s.pair(), kNewPair) << steps[i];
            // A second set here would be the leftovers of the cut install.
            EXPECT_EQ(s.sets(), 1u) << steps[i];
        }
    }
}

TEST(UpdateStore, FlashCopyWithAnotherDigestNeverTakesOver) {
    Store s("refused");
    s.plain_old_pair();
    put(s.root() + "/shm/new.tar.bz2", Store::kNew);
    // Not the MD5 of kNew. The test calls store_pair itself because install would compute the
    // matching digest.
    std::uint8_t wrong[16] = {1};
    EXPECT_EQ(store_pair(s.at(), s.root() + "/shm/new.tar.bz2", Store::kNewText, wrong), StoreResult::refused);
    EXPECT_EQ(s.pair(), kOldPair);
    EXPECT_EQ(s.sets(), 1u) << "only the set that keeps the old pair";
    EXPECT_EQ(s.install(), StoreResult::stored);
    EXPECT_EQ(s.pair(), kNewPair);
    EXPECT_TRUE(s.others_untouched());
}

TEST(UpdateStore, NoOldPairAndAnMd5TextInAnotherFolder) {
    // Puts the md5 text in logo, a folder that the constructor does not create.
    Store s("elsewhere", "logo");
    EXPECT_EQ(s.pair(), (Pair{std::nullopt, std::nullopt}));
    EXPECT_EQ(s.install(), StoreResult::stored);
    EXPECT_EQ(s.pair(), kNewPair);
    EXPECT_TRUE(fs::is_symlink(s.at().md5_path));
    EXPECT_EQ(s.install("third", "third text"), StoreResult::stored);
    EXPECT_EQ(s.pair(), (Pair{"third", "third text"}));
    EXPECT_EQ(s.sets(), 1u);
}

}  // namespace
