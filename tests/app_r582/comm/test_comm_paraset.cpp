/*
 * Builds sealed configuration containers in card byte order, feeds them to paraSet and checks the
 * reply it writes, from ordinary port settings to malformed frames. Small builders compose the
 * input: block makes one block, cat joins several, container puts a header in front, and run walks
 * the reply into a Reply the tests compare. A seal has to come after the last change to the bytes
 * it covers, so tests that damage a block on purpose either reseal the outer container or leave
 * the mismatch in place. The remaining tests call the check handlers, the header helpers and the
 * task start directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/comm/r582ParaSet.h"
#include "app_r582/startup/main.h"
#include "platform/fpga/mailbox/chassis_peer.h"
#include "protocol/r582_blocks.h"


using namespace r582;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A port container as the chassis sends it: every block stamped with the
// given direction and sealed, then the container.
Bytes port_container(int port, std::uint16_t dir, std::uint16_t video_dir) {
    auto pc = std::make_unique<r582_port_param_t>();
    std::memset(pc.get(), 0, sizeof *pc);
    auto p = std::uint32_t(port);
    plat::stamp_port_blocks(*pc, p, dir);
    // Stamps the video block again after the common stamping, so its direction can differ from the
    // other blocks. This and the bit rate must precede the sealing below, or the checksums would
    // no longer match.
    r582_stamp(pc->VidParams, R582_VID_CMD, video_dir, p);
    pc->VidParams.vidEncBitRate = 4000000;
    plat::seal_port_container(*pc, p, kCardOrder);
    Bytes b(sizeof *pc);
    r582_encode(*pc, b, kCardOrder);
    return b;
}

// A container around raw block bytes.
Bytes container(const Bytes& body) {
    // The 16 header bytes are four words: id, checksum, index and length. Word 3 counts the header
    // too, so a 68-byte body gives 84.
    Bytes b(16 + body.size());
    std::copy(body.begin(), body.end(), b.begin() + 16);
    set_head_word(b, kCardOrder, 0, 0x0A010001);
    set_head_word(b, kCardOrder, 3, std::uint32_t(b.size()));
    block_seal(b, kCardOrder);
    return b;
}

// A sealed block of `size` bytes claiming length `len`.
Bytes block(std::uint32_t id, std::uint32_t index, std::uint32_t size, std::uint32_t len) {
    // `size` and `len` are separate so that a test can make a block lie about its length, such as
    // 16 real bytes claiming 204.
    Bytes b(size, 0);
    set_head_word(b, kCardOrder, 0, id);
    set_head_word(b, kCardOrder, 2, index);
    set_head_word(b, kCardOrder, 3, len);
    block_seal(b, kCardOrder);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `len` is the raw return value of paraSet and may be negative. `sealed` starts true and is
// cleared by a failing outer or inner checksum, so a refused frame or a reply without blocks still
// counts as sealed.
struct Reply {
    int len;
    std::vector<std::uint32_t> ids;  // paramId of each reply block
    bool sealed = true;
};

Reply run(const Bytes& frame, std::size_t send_size = 32768) {
    // Filled with 0xEE so that reply bytes left unwritten are not mistaken for zeros.
    Bytes send(send_size, 0xEE);
    Reply r{paraSet(nullptr, frame, send), {}};
    // Must come before the span is made: -1 cast to size_t would become a huge length.
    if (r.len < 16) return r;
    std::span<const std::uint8_t> s(send.data(), std::size_t(r.len));
    EXPECT_EQ(head_word(s, kCardOrder, 0), 0x0A010002u);
    EXPECT_EQ(head_word(s, kCardOrder, 3), std::uint32_t(r.len));
    r.sealed = block_check(s, kCardOrder);
    // Steps by each reply block's own length, starting behind the container header, and stops when
    // fewer than 16 bytes remain.
    for (std::size_t pos = 16; pos + 16 <= s.size();) {
        auto blk = s.subspan(pos);
        r.ids.push_back(head_word(blk, kCardOrder, 0));
        if (!block_check(blk, kCardOrder)) r.sealed = false;
        pos += head_word(blk, kCardOrder, 3);
    }
    return r;
}

class ParaSet : public ::testing::Test {
protected:
    // The link layer is a global, so every test gets a fresh one and no registered module carries
    // over to the next test.
    void SetUp() override { glb_link_layer = pthread_link_create(); }
    void TearDown() override {
        pthread_link_delete(glb_link_layer);
        glb_link_layer = nullptr;
    }
};

TEST_F(ParaSet, PortContainerRepliesInBlockOrder) {
    Reply all = run(port_container(5, R582_DIR_SET, R582_DIR_SET));
    EXPECT_EQ(all.len, 1276);
    std::vector<std::uint32_t> want = {0x0A030002, 0x0A040002, 0x0A040002, 0x0A040002,
                                       0x0A040002, 0x0A050002, 0x0A060002, 0x0A0E0002};
    EXPECT_EQ(all.ids, want);
    EXPECT_TRUE(all.sealed);

    // With only the video block marked as set, the reply shrinks to 16 + 204 = 220 bytes: stored
    // blocks get no reply.
    Reply vid = run(port_container(5, R582_DIR_STORED, R582_DIR_SET));
    EXPECT_EQ(vid.len, 220);
    EXPECT_EQ(vid.ids, std::vector<std::uint32_t>{0x0A030002});

    // Replies carry back the accepted index (audio: port | track << 16).
    Bytes send(32768);
    paraSet(nullptr, port_container(5, R582_DIR_SET, R582_DIR_SET), send);
    EXPECT_EQ(head_word(std::span(send).subspan(16), kCardOrder, 2), 5u);
    // The fourth audio reply lies behind the header, the video reply and three audio replies, at
    // byte 604. Track 3 of port 5 gives 3 << 16 | 5 = 0x00030005.
    EXPECT_EQ(head_word(std::span(send).subspan(16 + 204 + 3 * 128), kCardOrder, 2), 0x00030005u);
}

TEST_F(ParaSet, SystemContainerAndSkippedBlocks) {
    auto sc = std::make_unique<r582_sys_container_t>();
    std::memset(sc.get(), 0, sizeof *sc);
    r582_stamp(sc->cardSysParam, R582_SYS_PARAM_CMD, R582_DIR_SET, 0);
    r582_seal(sc->cardSysParam, kCardOrder);
    r582_stamp(*sc, R582_SET_CMD, R582_DIR_SET, 0);
    r582_seal(*sc, kCardOrder);
    Bytes sys(232);
    r582_encode(*sc, sys, kCardOrder);
    // A reply of 16 bytes is the bare container header: the system block adds no reply block of
    // its own.
    EXPECT_EQ(run(sys).len, 16);

    // One audio block with a wrong checksum: only its reply is missing.
    Bytes pc = port_container(2, R582_DIR_SET, R582_DIR_SET);
    pc[268 + 128 + 40] ^= 1;  // audio track 1
    // Resealing the container makes its own checksum right again, so the inner block alone is at
    // fault.
    block_seal(pc, kCardOrder);
    Reply r = run(pc);
    EXPECT_EQ(r.len, 1276 - 128);
    EXPECT_EQ(r.ids.size(), 7u);
    EXPECT_EQ(r.ids.back(), 0x0A0E0002u);

    Bytes stm = block(0x0A0E0001, 3, 68, 68);
    // The good block stands last, so its reply also proves that the walk got past all four blocks
    // before it.
    Reply mixed = run(container(cat({block(0x0A090000, 0, 16, 16),  // notice: stepped over
                                     block(0x0A0E0002, 3, 68, 68),  // direction 2: refused
                                     block(0x0A070001, 0, 16, 16),  // no handler
                                     block(0x0A0E0001, 24, 68, 68),  // no such port
                                     stm})));
    EXPECT_EQ(mixed.ids, std::vector<std::uint32_t>{0x0A0E0002});

    // A container whose own checksum fails is skipped whole.
    Bytes bad = container(stm);
    bad[20] ^= 1;
    set_head_word(bad, kCardOrder, 1, head_word(bad, kCardOrder, 1));
    EXPECT_EQ(run(bad).len, 16);
}

// Frames that used to hang the walk, read past blocks or overflow the reply.
TEST_F(ParaSet, HostileFramesEndTheWalkWithinBounds) {
    Bytes stm = block(0x0A0E0001, 1, 68, 68);
    struct Case {
        std::string name;
        Bytes frame;
        int len;
        std::size_t replies;
    };
    // Each 16-byte request would ask for a 204-byte reply. Answering all 200 would take 40,800
    // bytes, more than the 32,768-byte transmit buffer.
    Bytes many_short;
    for (int i = 0; i < 200; ++i) {
        Bytes b = block(0x0A030001, 1, 16, 16);  // a "video block" of 16 bytes
        many_short.insert(many_short.end(), b.begin(), b.end());
    }
    Bytes odd = block(0x0A0E0001, 1, 72, 70);  // not a multiple of 4
    Bytes cases_outer_type0 = block(0x00000001, 0, 32, 32);
    // Where `stm` follows a bad block, its reply shows whether the walk went on: 16 means it
    // stopped, 84 (16 + 68) that one block was answered. The misaligned row steps by exactly 70
    // bytes, without rounding, and still finds the next block. Only the outer type 0 row gets -1
    // instead of a reply header.
    std::vector<Case> cases = {
        {"zero length block", container(cat({block(0x0A0E0001, 1, 16, 0), stm})), 16, 0},
        {"length below a header", container(cat({block(0x0A0E0001, 1, 16, 8), stm})), 16, 0},
        {"type 0 block", container(cat({Bytes(16, 0), stm})), 16, 0},
        {"outer type 0", cases_outer_type0, -1, 0},
        {"short video blocks", container(many_short), 16, 0},
        {"block past the frame", container(cat({stm, block(0x0A030001, 1, 16, 204)})), 84, 1},
        {"misaligned next block", container(cat({Bytes(odd.begin(), odd.begin() + 70), stm})), 16 + 68 + 68, 2},
        {"trailing bytes", container(cat({stm, Bytes(6, 0)})), 84, 1},
    };
    for (const auto& c : cases) {
        Reply r = run(c.frame);
        EXPECT_EQ(r.len, c.len) << c.name;
        EXPECT_EQ(r.ids.size(), c.replies) << c.name;
        EXPECT_TRUE(r.sealed) << c.name;
    }
}

// The checksum covers paramLen, so a block carrying words behind its
// structure is taken like any other; the walk steps over the extra words.
TEST_F(ParaSet, BlockLongerThanItsStructureIsTaken) {
    Bytes longer(72, 0);
    set_head_word(longer, kCardOrder, 0, 0x0A0E0001);
    set_head_word(longer, kCardOrder, 2, 2);
    set_head_word(longer, kCardOrder, 3, 72);
    // Word 17 starts at byte 68, directly behind the 68-byte structure. The replies below stay 68
    // bytes each, so the extra word is not echoed.
    set_head_word(longer, kCardOrder, 17, 0x12345678);
    block_seal(longer, kCardOrder);
    Reply r = run(container(cat({longer, block(0x0A0E0001, 3, 68, 68)})));
    EXPECT_EQ(r.len, 16 + 2 * 68);
    EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{0x0A0E0002, 0x0A0E0002}));
    EXPECT_TRUE(r.sealed);
}

TEST_F(ParaSet, ReplyNeverExceedsTheMailbox) {
    Bytes vids;
    for (int i = 0; i < 30; ++i) {
        Bytes b = block(0x0A030001, std::uint32_t(i % 24), 204, 204);
        vids.insert(vids.end(), b.begin(), b.end());
    }
    Reply r = run(container(vids));
    EXPECT_LE(r.len, 4096);
    // 16 + 20 * 204 is exactly 4096, so a 21st reply would not fit although the transmit buffer
    // has room. With 500 bytes, two replies end at 424 and a third would need 628.
    EXPECT_EQ(r.len, 16 + 20 * 204);  // what fits; the rest is dropped
    EXPECT_TRUE(r.sealed);
    // A small transmit buffer bounds it too.
    EXPECT_EQ(run(container(vids), 500).len, 16 + 2 * 204);
}

// An accepted block makes the handler return the index from its header, here 7 and 3; a refusal
// returns -1.
TEST_F(ParaSet, UncalledCheckHandlersCheckTypeDirectionAndSum) {
    const auto sys = std::uint32_t(sizeof(r582_sys_param_config_t));
    const auto upd = std::uint32_t(sizeof(r582UpdataCmd));
    EXPECT_EQ(sysParamUpdate(block(0x0A0A0001, 7, sys, sys)), 7);
    EXPECT_EQ(updataParamSet(block(0x0A080001, 3, upd, upd)), 3);
    // Wrong type, direction bit clear, broken checksum: refused.
    EXPECT_EQ(sysParamUpdate(block(0x0A080001, 7, sys, sys)), -1);
    EXPECT_EQ(updataParamSet(block(0x0A0A0001, 3, upd, upd)), -1);
    EXPECT_EQ(sysParamUpdate(block(0x0A0A0000, 7, sys, sys)), -1);
    Bytes bad = block(0x0A080001, 3, upd, upd);
    bad[20] ^= 1;
    EXPECT_EQ(updataParamSet(bad), -1);
}

TEST_F(ParaSet, HeaderHelpers) {
    Bytes stm = block(0x0A0E0001, 1, 68, 68);
    EXPECT_EQ(getCommParaLen(stm), 68);
    EXPECT_EQ(getCommParaLen(block(0x0000FFFF, 0, 16, 16)), -1);
    EXPECT_EQ(getCommParaCmd(stm), 0x0A0E0001u);
    // Byte 30 lies behind the header, so the id itself is intact; getCommParaCmd gives 0xFFFFFFFF
    // because the checksum no longer holds.
    stm[30] ^= 1;
    EXPECT_EQ(getCommParaCmd(stm), 0xFFFFFFFFu);
    Bytes h(16);
    EXPECT_EQ(makeSystemParaHeader(h, 16), 16);
    // With index 0, the checksum is the sum of the id and the length.
    EXPECT_EQ(head_word(h, kCardOrder, 1), 0x0A010002u + 16u);
    EXPECT_EQ(makeSystemParaHeader({}, 16), -1);
}

struct Recorder {
    std::string name;
    std::vector<std::string>* log;
};
void rec_set(void* h, int id, param_value v) {
    auto* r = static_cast<Recorder*>(h);
    r->log->push_back(r->name + "." + std::to_string(id) + "=" + std::to_string(v.i));
}
void rec_app(void* h) {
    auto* r = static_cast<Recorder*>(h);
    r->log->push_back("app " + r->name);
}

TEST_F(ParaSet, TaskStartActivatesModulesInOrder) {
    std::vector<std::string> log;
    // Registered in an order unlike the expected one, so the result cannot simply mirror
    // registration. "audioalc" is registered too but must not appear in the log.
    const char* names[] = {"bypass", "esget", "sysrun", "pcrRebuild", "esparse",
                           "sysconfig2", "sysconfig1", "sysconfig0", "fpgaconfig", "audioalc"};
    // Held by pointer because each handle is a Recorder's address, which has to stay valid while
    // the vector grows.
    std::vector<std::unique_ptr<Recorder>> recs;
    for (const char* n : names) {
        recs.push_back(std::make_unique<Recorder>(Recorder{n, &log}));
        register_task_obj e{};
        std::strcpy(e.name, n);
        e.handle = recs.back().get();
        e.set_params = rec_set;
        e.app = rec_app;
        pthread_link_register(glb_link_layer, &e);
    }
    r582_task_start(1);
    // Each step is applied before the next module is set.
    std::vector<std::string> want = {
        "fpgaconfig.0=1", "app fpgaconfig", "sysconfig0.0=1", "app sysconfig0",
        "sysconfig1.0=1", "app sysconfig1", "sysconfig2.0=1", "app sysconfig2",
        "esparse.0=1",    "app esparse",    "pcrRebuild.0=0", "app pcrRebuild",
        "sysrun.0=1",     "app sysrun",     "esget.0=0",      "app esget",
        "bypass.0=1",     "app bypass"};
    EXPECT_EQ(log, want);
}

}  // namespace
