// Acceptance of the pages in a browser: this test is the firmware with the
// card module and the stand-in's web server on 127.0.0.1; headless Chromium
// (driven by web/browser.py) opens the menu and every page type, sets the
// video bit rate from its page and reads a service name full of markup.
// What the pages must show comes from the form handler's own answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/chassis/net/chassis_net.h"
#include "r582_trc/r582_var.h"
#include "tests/r582_trc/spawn.h"
#include "tests/r582_trc/trc_fixture.h"

namespace r582::test {
namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModuleSlots);

constexpr int kSlot = 1, kPort = 4;
// Names hold 31 characters at most.
constexpr char kName[] = "<svg onload=alert(1)><*2*>A&B";
constexpr char kProvider[] = "<b>P</b><*1*>\"q\"";

std::string json(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += {'\\', char(c)};
        else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else o += char(c);
    }
    return o + "\"";
}
std::string json(const std::vector<std::string>& v) {
    std::string o = "[";
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? "," : "") + json(v[i]);
    return o + "]";
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The values of a page's get answer, in order, as the page must show them
// (entities decoded, trimmed).
std::vector<std::string> answer_values(int type) {
    bool card = !(type == 2 || type == 3 || type == 4 || type == 5 || type == 8 || type == 9 || type == 10);
    chassis::WebResponse r = chassis::web_request(
        "/goform/formR582", {{"slotNo", std::to_string(kSlot)}, {"portNo", std::to_string(card ? 0 : kPort)},
                             {"language", "0"}, {"type", std::to_string(type)}, {"cmd", "1"}});
    std::string body = r.body;
    auto a = body.find("<body>"), b = body.rfind("</body>");
    body = a != std::string::npos && b != std::string::npos ? body.substr(a + 6, b - a - 6) : "";
    std::vector<std::string> out;
    if (body.empty()) return out;
    replace_all(body, "<*1*>", "<*2*>");
    replace_all(body, "<*3*>", "<*2*>");
    std::size_t at = 0;
    for (;;) {
        std::size_t n = body.find("<*2*>", at);
        std::string v = body.substr(at, n == std::string::npos ? std::string::npos : n - at);
        v.erase(0, v.find_first_not_of(" \t\r\n"));
        v.erase(v.find_last_not_of(" \t\r\n") + 1);
        for (auto [e, c] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
            replace_all(v, e, c);
        out.push_back(v);
        if (n == std::string::npos) break;
        at = n + 5;
    }
    // The general page also offers the card's two names to set, empty.
    if (type == 1) out.insert(out.end(), {"", ""});
    return out;
}

TEST(WebBrowser, PagesInHeadlessChromium) {
    SlotUnderTest s(kSlot);
    // The bit rate first: a video change rebuilds the port's programme names.
    ASSERT_EQ(R582_SetVar(kSlot, kPort, 0, 1816, 2500000), 0);
    ASSERT_EQ(R582_SetVar(kSlot, kPort, 0, 1895, reinterpret_cast<std::uintptr_t>(kName)), 0);
    ASSERT_EQ(R582_SetVar(kSlot, kPort, 0, 1896, reinterpret_cast<std::uintptr_t>(kProvider)), 0);
    ASSERT_STREQ(reinterpret_cast<const char*>(R582_GetVar(kSlot, kPort, 0, 1895, 0)), kName);
    std::string before = std::to_string(R582_GetVar(kSlot, kPort, 0, 1816, 0));

    std::string err;
    int port = chassis::start_web_server(0, &err);
    ASSERT_NE(port, 0) << err;
    std::string out = std::string(R582_ARTEFACTS);
    std::filesystem::create_directories(out);

    auto cnv = [](const char* gbk) { return chassis::gbk_to_utf8(gbk); };
    const std::string hd_cn = cnv("\xb8\xdf\xc7\xe5");
    std::string exp = "{\"slot\":" + std::to_string(kSlot) + ",\"port\":" + std::to_string(kPort) +
                      ",\"card_en\":" + json("Card2--High Density TRC Card") + ",\"card_cn\":" +
                      json(cnv("\xb0\xe5\xbf\xa8") + "2--" + cnv("\xb8\xdf\xc3\xdc\xb6\xc8\xd7\xaa\xc2\xeb\xbf\xa8")) +
                      ",\"ports_en\":" + json(std::vector<std::string>{"HD 1", "HD 5"}) + ",\"ports_cn\":" +
                      json(std::vector<std::string>{hd_cn + " 1", hd_cn + " 5"}) + ",\"degrees\":" +
                      json(cnv("\xc9\xe3\xca\xcf\xb6\xc8")) + ",\"values\":{";
    for (int t = 1; t <= 16; ++t) exp += (t > 1 ? "," : "") + std::string("\"") + std::to_string(t) + "\":" + json(answer_values(t));
    exp += "},\"bitrate_before\":" + json(before) + ",\"bitrate_set\":\"100000\",\"name\":" + json(kName) +
           ",\"provider\":" + json(kProvider) + "}";

    Ran r = spawn({R582_PYTHON, "-B", std::string(R582_WEB_DIR) + "/browser.py",
                   "http://127.0.0.1:" + std::to_string(port), out, exp});
    chassis::stop_web_server();
    EXPECT_EQ(r.status, 0) << r.out;
    // The bit rate the page showed after its set is the clamped one stored.
    std::string shown;
    if (auto at = r.out.find("video bit rate after the set: "); at != std::string::npos)
        shown = r.out.substr(at + 30, r.out.find('\n', at) - at - 30);
    std::uint32_t stored = std::uint32_t(R582_GetVar(kSlot, kPort, 0, 1816, 0));
    EXPECT_EQ(shown, std::to_string(stored)) << r.out;
    EXPECT_GE(stored, 300000u) << "the set of 100000 is clamped up";
    for (const char* f : {"video.png", "general.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + f)) << f << " kept in " << out;
}

}  // namespace
}  // namespace r582::test
