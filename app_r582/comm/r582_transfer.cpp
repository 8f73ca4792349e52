// File update over the mailbox: the transfer that a file-update block
// opens, run on the command link's thread with its own mailbox loop, and
// what follows its end frame: an archive checked and stored for the start
// scripts, or a logo archive checked and unpacked into the logo folders.
//
// What the card takes on trust: the digest comes from the same sender as
// the archive, so it proves the archive arrived whole, not who made it.
#include "app_r582/comm/r582_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app_r582/comm/r582_link.h"
#include "app_r582/comm/update/archive_check.h"
#include "app_r582/comm/update/update_store.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/d7_callbacks.h"
#include "app_r582/d7/logo/extreme_logo_proc.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/fpga/mailbox/fpga_ram.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/road.h"
#include "platform/common/runner.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "platform/common/file_ptr.h"

R582_REPORT_LEVEL(2);

using namespace r582;
namespace fs = std::filesystem;

namespace {

// About ten seconds or more of silence, since each empty poll sleeps 1 ms. A frame that arrives
// sets the count back, even one with a bad checksum.
constexpr int kIdlePollsMax = 10000;
constexpr int kStartWaitMs = 3000;
constexpr int kEndWaitMs = 2000;
constexpr int kRebootShellWaitMs = 2000;

// The index is the file type minus one, so the order of the rows is part of the protocol: type 3
// is the enc row at index 2.
constexpr r582_update_files kFiles[] = {
    {"/dev/shm/app_driver.tar.bz2", "/mnt/flash/update/md5.txt", true},
    {"/dev/shm/trc_firmware.tar.gz", "/mnt/flash/update/md5_trc.txt", true},
    {"/dev/shm/enc_firmware.tar.gz", "/mnt/flash/update/md5_enc.txt", true},
    {"/dev/shm/r582_logo.tar.gz", "/mnt/flash/logo/md5_logo.txt", false},
};

// Offsets are in bytes from the start of the frame. Past the end of the span the result is 0, so a
// caller that must tell a real 0 from an absent word has to check covers() or the length first.
std::uint32_t word_at(std::span<const std::uint8_t> f, std::size_t off) {
    return off + 4 <= f.size() ? load_u32(f.data() + off, kCardOrder) : 0;
}

// A field of a frame counts only when the frame's paramLen (and so its
// checksum) covers it.
bool covers(std::span<const std::uint8_t> f, std::size_t off) { return word_at(f, 12) >= off + 4; }

using r582::plat::file_ptr;

std::string base_name(const char* p) { return fs::path(p).filename().string(); }

// The state of one transfer (kept by r582ApplicationUpdataRev).
struct Transfer {
    fpga_handle h;
    const r582_update_files* files;
    std::string archive;  // host path
    file_ptr file;
    std::unique_ptr<std::uint8_t[]> buf;  // kTransFileBuf
    // Bytes waiting in buf. on_data flushes at 80000 or more before it adds at most 4000, so the
    // fill peaks at 79999 + 4000 = 83999, well inside the 128000-byte buffer.
    std::uint32_t fill = 0;
    // Once set it stays set. The data frames have been answered as good by then, so the failure is
    // reported only with the end frame.
    bool write_failed = false;
    std::uint8_t rcv[link::kMailboxBytes];
    std::uint8_t head[kUpdataHeadBytes];
    std::uint8_t ack[kUpdataAckBytes];
    // Ends the poll loop of r582ApplicationUpdataRev; set by an end frame whether it is accepted
    // or refused.
    bool finished = false;
    bool reboot = false;
};

// The acknowledgement is built in its own buffer, so the frame, which usually lies in rcv, is not
// overwritten while its words are copied.
void answer(Transfer& t, std::span<const std::uint8_t> frame, std::uint32_t error) {
    makeUpdataCmdAck(t.ack, frame, error);
    r582FpgaDataWrite(t.h, t.ack, int(kUpdataAckBytes), 0);
}

// Flushing the stream after the write brings out errors that stdio would otherwise hold back until
// later. The fill goes to 0 even after a failure: the bytes are dropped, and write_failed keeps
// the archive from being stored.
void flush(Transfer& t) {
    if (t.fill && t.file &&
        (std::fwrite(t.buf.get(), 1, t.fill, t.file.get()) != t.fill || std::fflush(t.file.get()) != 0))
        t.write_failed = true;
    t.fill = 0;
}

// A failure is only logged, so callers must expect this to return and carry on.
void reboot_card() {
    int st = plat::runner().run({"reboot"}, false).status;
    if (st != 0) LOG_ERR("reboot failed (status %d)\n", st);
}

// Logs the sixteen byte pairs (sent, then computed) and dumps the whole end-frame data, digest and
// md5 text, as hex on stdout.
void log_digest_mismatch(const std::uint8_t* want, const std::uint8_t* got, std::span<const std::uint8_t> data) {
    for (int i = 0; i < 16; ++i) LOG_ERR("%02x!=%02x", want[i], got[i]);
    for (std::uint8_t b : data) std::printf("%02x", b);
    std::printf("\n");
    std::fflush(stdout);
    LOG_ERR("trans md5 is different! updata failed\n");
}

// Verifies a received archive of types 1-3 and stores it: the error the
// end frame is answered with (0 stored, 2 refused).
std::uint32_t verify_and_store(Transfer& t, std::span<const std::uint8_t> data) {
    // The data begins with the 16 raw digest bytes and the md5 text follows. on_end has made sure
    // of at least 16 bytes, without which the size subtraction for the text below would wrap.
    const std::uint8_t* want = data.data();
    std::uint8_t got[16];
    if (!update::file_md5(t.archive, got)) {
        LOG_INF("open file for md5 error\n");
        return R582_ACK_MD5_ERROR;
    }
    if (std::memcmp(want, got, 16) != 0) {
        log_digest_mismatch(want, got, data);
        return R582_ACK_MD5_ERROR;
    }
    LOG_INF("md5 is ok!\n");
    // Checked apart from the digest, so a reported write error refuses the archive even when the
    // file reads back with the right digest.
    if (t.write_failed) {
        LOG_ERR("update file write error, updata failed\n");
        return R582_ACK_MD5_ERROR;
    }
    // A digest matches a cut archive that was sent cut: tar must read it whole.
    if (!update::archive_lists(t.archive)) {
        LOG_ERR("archive does not read through! updata failed\n");
        return R582_ACK_MD5_ERROR;
    }
    std::string why;
    // The members are looked at before anything is stored; a verdict other than inside refuses the
    // archive and puts the reason in the log.
    if (update::archive_members(t.archive, &why) != update::TarVerdict::inside) {
        LOG_ERR("archive refused, %s! updata failed\n", why.c_str());
        return R582_ACK_MD5_ERROR;
    }
    const std::string name = base_name(t.files->archive);
    std::string_view text(reinterpret_cast<const char*>(data.data()) + 16, data.size() - 16);
    // The text is matched against the bare file name, such as app_driver.tar.bz2, not against the
    // /dev/shm path the archive was received under.
    if (!update::md5_text_names(text, name, want)) {
        LOG_ERR("md5.txt is different! updata failed\n");
        return R582_ACK_MD5_ERROR;
    }
    update::StoredPair at{plat::host_path(kR582UpdateDir), name, plat::host_path(t.files->md5)};
    // Only the stored result is answered with 0. The other results differ in the log but reach the
    // chassis as the same error code.
    switch (update::store_pair(at, t.archive, text, want)) {
    case update::StoreResult::stored: return R582_ACK_OK;
    case update::StoreResult::refused: LOG_ERR("md5.txt is different! updata failed\n"); break;
    default: LOG_ERR("update file store error! updata failed\n"); break;
    }
    return R582_ACK_MD5_ERROR;
}

// Three conditions must hold before the length is used: the length word lies under the checksum,
// it is at most 4000, and header plus data fit in paramLen. A full frame of 4000 bytes therefore
// needs a paramLen of at least 4040. A refused frame adds nothing to the file and leaves the
// transfer open.
void on_data(Transfer& t, std::span<std::uint8_t> f) {
    std::uint32_t send_len = word_at(f, 36);
    if (!covers(f, 36) || send_len > kTransDataMax || kUpdataHeadBytes + send_len > word_at(f, 12)) {
        LOG_ERR("data frame of %u bytes refused, cnt=%d\n", unsigned(send_len), int(word_at(f, 28)));
        answer(t, f, R582_ACK_REFUSED);
        return;
    }
    // Flushing comes before the copy, because the space check rests on the fill being below 80000
    // at this point.
    if (t.fill >= kTransFlushAt) flush(t);
    std::uint8_t* data = f.data() + kUpdataHeadBytes;
    // Converts the data in place in the receive buffer. This has to come after the checksum test
    // in on_frame, which needs the bytes as they arrived; the answer below reads header words
    // only.
    r582_T32(data, send_len);
    std::memcpy(t.buf.get() + t.fill, data, send_len);
    t.fill += send_len;
    // Acknowledges that the bytes are buffered, not that they are on disk.
    answer(t, f, R582_ACK_OK);
}

// The file is flushed and closed first, because the digest and tar checks open it again by its
// path and must see all of it. The transfer then counts as finished before the end frame's own
// length is checked, so a refused end frame also closes it and the chassis has to start over.
void on_end(Transfer& t, std::span<std::uint8_t> f) {
    flush(t);
    if (t.file) {
        if (std::fflush(t.file.get()) != 0) t.write_failed = true;
        t.file.reset();
    }
    t.finished = true;
    const bool logo = word_at(f, 20) == 4;
    std::uint32_t send_len = word_at(f, 36);
    if (!covers(f, 36) || send_len < kTransEndMin || send_len > kTransEndMax ||
        kUpdataHeadBytes + send_len > word_at(f, 12)) {
        LOG_ERR("end frame with %u data bytes refused! updata failed\n", unsigned(send_len));
        if (!logo) answer(t, f, R582_ACK_REFUSED);
        return;
    }
    std::span<std::uint8_t> data = f.subspan(kUpdataHeadBytes, send_len);
    r582_T32(data.data(), send_len);
    if (logo) {
        // Not acknowledged: the chassis took the last data answer as the end.
        r582_logo_archive_install(t.files->archive, data.data());
        std::error_code ec;
        // The received archive is removed whether or not it was installed; a failed removal is
        // ignored.
        fs::remove(t.archive, ec);
        return;
    }
    std::uint32_t err = verify_and_store(t, data);
    // The card restarts only when the new archive has been stored; a refused one leaves it
    // running.
    t.reboot = err == R582_ACK_OK;
    LOG_WRN("dm8168updtcmd.cmd=%x,cmd=%x,cnt=%d\n", unsigned(word_at(f, 16)), unsigned(word_at(f, 16)),
            int(word_at(f, 28)));
    answer(t, f, err);
    // Leaves the chassis time to read the answer before a reboot takes the link down.
    vemo_mssleep(kEndWaitMs);
    if (t.reboot) {
        reboot_card();
        vemo_mssleep(kEndWaitMs);
    }
    LOG_WRN("updatefinish;\n");
}

// One frame that arrived during the transfer; every one is taken as an
// update record.
void on_frame(Transfer& t) {
    // The tests run in a fixed order: the length is bounded by the mailbox size before first(len)
    // uses it, and 20 bytes are the least that put the command word at offset 16 under the
    // checksum. A frame that fails is answered with the checksum error and the transfer goes on,
    // so the chassis can send it again.
    std::span<std::uint8_t> f(t.rcv, sizeof t.rcv);
    std::memcpy(t.head, t.rcv, sizeof t.head);
    std::uint32_t len = word_at(f, 12);
    std::uint32_t sum = 0;
    // The command word must lie under the checksum, like everything read.
    bool ok = len <= link::kMailboxBytes && len >= 20 && block_sum(f.first(len), kCardOrder, &sum) &&
              sum == word_at(f, 4);
    if (!ok) {
        LOG_ERR("\n\ncheck err:%x!=%x,cnt=%d\n\n", unsigned(sum), unsigned(word_at(f, 4)), int(word_at(f, 28)));
        answer(t, f, R582_ACK_CHECKSUM_ERROR);
        return;
    }
    std::uint32_t cmd = word_at(f, 16);
    LOG_DBG("r582ApplicationUpdataRev : cmd:0x%x\r\n", unsigned(cmd));
    switch (cmd) {
    case R582_TRANS_DATA: on_data(t, f); break;
    case R582_TRANS_END: on_end(t, f); break;
    // Shell commands are answered before they are carried out, since a reboot or reload may
    // disturb the link. They do not set finished, so the loop keeps polling afterwards.
    case R582_SHELL_REBOOT:
        answer(t, f, R582_ACK_OK);
        vemo_mssleep(kRebootShellWaitMs);
        reboot_card();
        break;
    case R582_SHELL_RELOAD_FIRMWARE:
        answer(t, f, R582_ACK_OK);
        vemo_mssleep(2);
        LOG_WRN("reload firmware start\n");
        vemo_d7_reload_firmware(7);
        break;
    case R582_SHELL_CLEAR_CC:
        answer(t, f, R582_ACK_OK);
        vemo_mssleep(2);
        LOG_WRN("cc clear\n");
        fpga_clear_cc(t.h, 0);
        break;
    case R582_SHELL_NOP:
        answer(t, f, R582_ACK_OK);
        LOG_WRN("nothing I can do \n");
        break;
    default: answer(t, f, R582_ACK_REFUSED); break;
    }
}

// Regular files of `dir` whose names start with `prefix` and end in ".argb".
std::vector<std::string> logo_files(const std::string& dir, const std::string& prefix) {
    // A folder that cannot be opened gives an empty list, and an error on the way gives the names
    // found so far.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // The five extra characters keep the prefix and ".argb" from overlapping in a short name.
        if (n.rfind(prefix, 0) != 0 || n.size() < prefix.size() + 5 || n.compare(n.size() - 5, 5, ".argb") != 0)
            continue;
        // symlink_status does not follow links, so a link to a regular file is left out.
        if (fs::is_regular_file(it->symlink_status())) out.push_back(n);
    }
    return out;
}

// Copies the prefix's files from the staging folder into `dst` (each to a
// temporary name, then renamed into place), then removes the files of
// `old_prefix` the copy did not bring.
void install_files(const std::string& staging, const char* dst_fixed, const std::string& prefix,
                   const std::string& old_prefix) {
    std::string dst = plat::host_path(dst_fixed);
    if (dst.empty() || plat::make_dirs(dst) != 0) {
        LOG_ERR("logo folder %s not usable\n", dst_fixed);
        return;
    }
    // This list is used twice: for the copying, and below to decide which old files stay.
    std::vector<std::string> names = logo_files(staging, prefix);
    for (const std::string& n : names) {
        // The temporary file lies in the target folder, so the rename stays within one file system
        // and replaces the old file in one step. Its leading dot keeps it from matching a logo
        // prefix.
        std::string tmp = dst + "/." + n + ".new";
        if (update::install_cut("copy " + n) || !update::copy_file_synced(staging + "/" + n, tmp)) {
            LOG_ERR("logo %s not copied\n", n.c_str());
            // A logo that fails here keeps its earlier file of the same name: the name stays in
            // the list, so the removal below passes over it.
            continue;
        }
        std::error_code ec;
        if (update::install_cut("rename " + n)) continue;
        fs::rename(tmp, dst + "/" + n, ec);
        if (ec) LOG_ERR("logo %s not renamed into place\n", n.c_str());
    }
    // The new names are synced before the old files go, so that a power cut between the two does
    // not cost both.
    update::sync_dir(dst);
    std::error_code ec;
    for (fs::directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // With the old prefix "r582_channel1_index0_0_", a new "r582_channel1_index0_0_b.argb"
        // stays and an earlier "r582_channel1_index0_0_a.argb" is removed.
        if (n.rfind(old_prefix, 0) != 0 || std::find(names.begin(), names.end(), n) != names.end()) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

// Only whether a match exists matters here; the name that was found is dropped.
bool present(const char* dir, const char* prefix) {
    char name[kLogoNameSize];
    return vemo_search_osd_file(dir, prefix, name, sizeof name) == 0;
}

// Every symlink the extraction made stays in the staging folder. The target
// is resolved from the link's own text, so a dangling link pointing out counts
// too: the link itself would look like a plain name inside.
bool staging_stays_inside(const std::string& staging) {
    std::error_code ec;
    fs::path top = fs::weakly_canonical(staging, ec);
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        // The iterator does not descend through linked folders by default, so each link is judged
        // where it lies and the walk itself stays in the staging folder.
        if (!it->is_symlink()) continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) return false;
        fs::path to = fs::weakly_canonical(target.is_absolute() ? target : it->path().parent_path() / target, ec);
        // For staging at /media/ram/logo_tmp, a link to /media/ram/other becomes "../other" and
        // fails on its first part, while a link to a file inside has no leading "..". A path that
        // cannot be resolved or related also fails.
        auto rel = to.lexically_relative(top);
        if (ec || rel.empty() || *rel.begin() == "..") return false;
    }
    return !ec;
}

}  // namespace

const r582_update_files& r582_update_files_of(std::uint32_t file_type) {
    return kFiles[file_type >= 1 && file_type <= 4 ? file_type - 1 : 0];
}

// The record is filled, then sealed, then encoded: sealing sets the checksum, so a field changed
// after it would make the acknowledgement invalid. cnt lies at offset 28 and is copied only when
// paramLen is at least 32.
std::uint32_t makeUpdataCmdAck(std::span<std::uint8_t> ack, std::span<const std::uint8_t> command,
                               std::uint32_t error) {
    r582UpdataCmdAck a{};
    a.head.paramId = word_at(command, 0);
    a.head.index = 0;
    a.head.paramLen = kUpdataAckBytes;
    a.cmd = word_at(command, 16);
    a.cnt = covers(command, 28) ? word_at(command, 28) : 0;
    a.error = error;
    r582_seal(a, kCardOrder);
    r582_encode(a, ack, kCardOrder);
    return a.head.checkSum;
}

// Takes over the mailbox until the end frame has been handled or the line has gone quiet, so the
// command loop that led here stands still meanwhile. The early returns send no acknowledgement
// from here. After a timeout the partial archive stays where it was received until the next
// transfer of that type removes it.
void r582ApplicationUpdataRev(fpga_handle h, r582_block_view blk) {
    LOG_DBG("r582ApplicationUpdataRev0 : cmd:0x%x\r\n", unsigned(word_at(blk, 16)));
    // The file type and counter must be under the block's checksum.
    if (!covers(blk, 36)) {
        LOG_ERR("update block of %u bytes refused\n", unsigned(word_at(blk, 12)));
        return;
    }
    std::unique_ptr<Transfer> t(new (std::nothrow) Transfer);
    if (!t) {
        LOG_ERR("update file create error\n");
        return;
    }
    t->h = h;
    t->files = &r582_update_files_of(word_at(blk, 20));
    t->archive = plat::host_path(t->files->archive);
    t->buf.reset(new (std::nothrow) std::uint8_t[kTransFileBuf]);
    std::error_code ec;
    // Removed first so that the open below creates a new file instead of writing into an existing
    // one.
    if (!t->archive.empty()) fs::remove(t->archive, ec);
    if (!t->archive.empty()) t->file.reset(std::fopen(t->archive.c_str(), "wb"));
    if (!t->file || !t->buf) {
        LOG_ERR("update file create error\n");
        return;
    }
    answer(*t, blk, R582_ACK_OK);
    // The persistent copies stay until the new archive has been verified.
    vemo_mssleep(kStartWaitMs);
    int idle = 0;
    while (!t->finished) {
        // Counts empty polls in a row, not the length of the transfer, so a large archive may take
        // as long as it needs while frames keep coming.
        if (++idle > kIdlePollsMax) {
            LOG_ERR("updata failed!\n");
            break;
        }
        if (r582FpgaDataRead(h, t->rcv, int(sizeof t->rcv), 0) != 0) {
            vemo_mssleep(1);
            continue;
        }
        idle = 0;
        on_frame(*t);
    }
    LOG_DBG("updata end \n");
}

// Goes through 24 ports, each with six logo indices and one crawl image. Names count ports from 1
// and the mask from bit 0, so "r582_channel1_..." sets bit 0. A bit means that the staging folder
// held a matching file; copy errors show only in the log.
unsigned r582_logo_update() {
    const std::string staging = plat::host_path(kR582LogoStaging);
    unsigned mask = 0;
    char prefix[64];
    for (int p = 0; p < 24; ++p) {
        for (int i = 0; i < 6; ++i) {
            // The "_index" after the number keeps channel1 from also matching channel10 to
            // channel19.
            std::snprintf(prefix, sizeof prefix, "r582_channel%d_index%d_0", p + 1, i);
            vemo_mssleep(10);
            if (!present(kR582LogoStaging, prefix)) continue;
            // The old prefix has one more underscore, so the removal is limited to names that go
            // on after the index.
            install_files(staging, kLogoFlashDir, prefix, std::string(prefix) + "_");
            mask |= 1u << p;
        }
        std::snprintf(prefix, sizeof prefix, "r582_channel%d_index0_2", p + 1);
        vemo_mssleep(10);
        if (!present(kR582LogoStaging, prefix)) continue;
        if (present(kLogoCrawlDir, prefix)) {
            // A crawl on show is switched off before its file changes.
            char name[16];
            std::snprintf(name, sizeof name, "Logoctrl%d", p);
            // Starts at a value that is not the crawl type 2, so a read that leaves it untouched
            // is not taken for a crawl.
            std::int32_t type = -1;
            if (get_from_register_task(glb_link_layer, name, &type, LOGOCTRL_LOGO_TYPE0) == 0 && type == 2) {
                set2register_task(glb_link_layer, name, 0, LOGOCTRL_SHOW_ENABLE0);
                pthread_link_app(glb_link_layer);
            }
        }
        install_files(staging, kLogoCrawlDir, prefix, std::string(prefix) + "_");
        mask |= 1u << p;
    }
    return mask;
}

// Digest, readability and members are checked before the staging folder is touched, so a refusal
// there changes neither it nor the installed logos.
bool r582_logo_archive_install(const char* archive_fixed, const std::uint8_t digest[16]) {
    const std::string archive = plat::host_path(archive_fixed);
    const std::string staging = plat::host_path(kR582LogoStaging);
    std::uint8_t got[16];
    if (!update::file_md5(archive, got) || std::memcmp(got, digest, 16) != 0) {
        LOG_ERR("logo archive md5 is different! nothing installed\n");
        return false;
    }
    if (!update::archive_lists(archive)) {
        LOG_ERR("logo archive does not read through! nothing installed\n");
        return false;
    }
    std::string why;
    if (update::archive_members(archive, &why) != update::TarVerdict::inside) {
        LOG_ERR("logo archive refused, %s! nothing installed\n", why.c_str());
        return false;
    }
    // A fresh staging folder, so nothing of an earlier archive is taken.
    if (staging.empty() || !update::remove_tree(staging) || plat::make_dirs(staging) != 0) {
        LOG_ERR("logo staging folder not usable\n");
        return false;
    }
    int st = plat::runner().run(update::extract_command(archive, staging), false).status;
    // The links are examined only after tar has succeeded, and before a file is copied out of the
    // staging folder.
    bool ok = st == 0 && staging_stays_inside(staging);
    if (ok) {
        unsigned mask = r582_logo_update();
        for (int p = 0; p < 24; ++p)
            if (mask >> p & 1) plat::road_mark("logo unpacked", p, mask);
        update::remove_tree(staging);
        // The restart comes last, when the copying is over, so the modules start on the new files.
        // A mask of 5 stands for ports 0 and 2.
        r582_logo_thread_restart(mask);
    } else {
        LOG_ERR("logo archive not unpacked (tar status %d), nothing installed\n", st);
        update::remove_tree(staging);
    }
    return ok;
}
