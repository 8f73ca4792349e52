/*
 * Tests an archive file and the md5 text that goes with it, keeping no state between calls.
 * archive_lists() and archive_members() both run outside tools through the shared runner: the
 * first wants just the exit status, the second streams the decompressed bytes into a
 * TarMemberCheck and combines its verdict with the status. file_md5() yields the 16 raw bytes that
 * md5_text_names() takes to compare with the hex digits of each line. Tool and options follow from
 * the file's suffix, not from its content.
 */
#include "app_r582/comm/update/archive_check.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "protocol/md5/md5.h"
#include "platform/common/log.h"
#include "platform/common/runner.h"
#include "platform/common/file_ptr.h"

R582_REPORT_LEVEL(2);

namespace r582::update {
namespace {

using r582::plat::file_ptr;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length test comes first, so the index 2 * i + 1 stays at 31 or below. Digits of either case
// match: "1F" and "1f" both give 1 << 4 | 15 = 31.
bool hex_is(std::string_view hex, const std::uint8_t digest[16]) {
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0 || std::uint8_t(hi << 4 | lo) != digest[i]) return false;
    }
    return true;
}

bool names(std::string_view given, std::string_view file_name) {
    return given == file_name || (given.size() == file_name.size() + 2 && given.substr(0, 2) == "./" &&
                                  given.substr(2) == file_name);
}

// One line of the text, without its end.
bool line_names(std::string_view l, std::string_view file_name, const std::uint8_t digest[16]) {
    constexpr std::string_view kBsd = "MD5 (";
    if (l.substr(0, kBsd.size()) == kBsd) {
        // Searching from the right lets the name itself contain ") = ". In "MD5 (a.bz2) = ..."
        // close is 10, so the name is the 5 characters from 5 and the digest starts at 14.
        std::size_t close = l.rfind(") = ");
        if (close == std::string_view::npos || close < kBsd.size()) return false;
        return names(l.substr(kBsd.size(), close - kBsd.size()), file_name) && hex_is(l.substr(close + 4), digest);
    }
    // 34 is 32 digits plus two separator characters; testing the size first keeps l[32] and l[33]
    // in range.
    if (l.size() < 34 || l[32] != ' ' || (l[33] != ' ' && l[33] != '*')) return false;
    return hex_is(l.substr(0, 32), digest) && names(l.substr(34), file_name);
}

}  // namespace

Compression compression_of(std::string_view file_name) {
    return ends_with(file_name, ".bz2") ? Compression::bzip2 : Compression::gzip;
}

bool file_md5(const std::string& host_file, std::uint8_t digest[16]) {
    if (host_file.empty()) return false;
    file_ptr f(std::fopen(host_file.c_str(), "rb"));
    if (!f) return false;
    MD5_CTX ctx;
    MD5Init(&ctx);
    unsigned char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) MD5Update(&ctx, buf, unsigned(n));
    // fread returns 0 at the end of the file and on an error alike, so a partly read file is told
    // apart here, before digest is written.
    if (std::ferror(f.get())) return false;
    MD5Final(digest, &ctx);
    return true;
}

bool archive_lists(const std::string& host_file) {
    if (host_file.empty()) return false;
    const char* opt = compression_of(host_file) == Compression::bzip2 ? "-tjf" : "-tzf";
    // The listing itself is not wanted, only whether tar got through.
    plat::RunOptions o;
    o.sink = [](const char*, std::size_t) {};
    int st = plat::runner().run_with({"tar", opt, host_file}, o).status;
    if (st != 0) LOG_ERR("archive %s does not read through (tar status %d)\n", host_file.c_str(), st);
    return st == 0;
}

std::vector<std::string> extract_command(const std::string& host_file, const std::string& host_folder) {
    const char* opt = compression_of(host_file) == Compression::bzip2 ? "-xjf" : "-xzf";
    return {"tar", opt, host_file, "-C", host_folder, "--no-same-owner", "--no-same-permissions"};
}

TarVerdict archive_members(const std::string& host_file, std::string* reason) {
    TarMemberCheck check;
    if (host_file.empty()) {
        if (reason) *reason = "no archive";
        return TarVerdict::malformed;
    }
    const char* tool = compression_of(host_file) == Compression::bzip2 ? "bzip2" : "gzip";
    plat::RunOptions o;
    o.sink = [&](const char* d, std::size_t n) { check.feed(reinterpret_cast<const std::uint8_t*>(d), n); };
    int st = plat::runner().run_with({tool, "-dc", host_file}, o).status;
    // Asked for even when the tool failed: what the stream already showed, such as an escaping
    // name, outranks the exit status and keeps its own reason. The status matters just for a
    // stream that looked complete.
    TarVerdict v = check.finish();
    if (st != 0 && v == TarVerdict::inside) {
        v = TarVerdict::malformed;
        if (reason) *reason = std::string(tool) + " failed with status " + std::to_string(st);
        return v;
    }
    if (reason) *reason = check.reason();
    return v;
}

bool md5_text_names(std::string_view text, std::string_view file_name, const std::uint8_t digest[16]) {
    // A text file may end in NULs or carry Windows line ends.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    int lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(pos, end - pos);
        // Without a final newline, end is the text's size and pos goes one past it, which ends the
        // loop.
        pos = end + 1;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) continue;
        if (!line_names(l, file_name, digest)) return false;
        ++lines;
    }
    // A text that is empty or holds nothing but blank lines names no file, so it fails.
    return lines > 0;
}

}  // namespace r582::update
