// A slot's object, descriptor and block as the module's entry sets them
// up, without the rest of the start, over a file root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/chassis/chassis_sim.h"
#include "platform/common/fileroot.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_xml.h"
#include "tests/test_tmp.h"

namespace r582::test {

inline std::string block_tmp_root(const char* name) {
    std::string root = test_tmp() + "/" + name;
    std::filesystem::remove_all(root);
    plat::make_dirs(root);
    return root;
}

struct Slot {
    int slot;
    R582CardObj obj{};
    R582CardDesc desc{};
    std::unique_ptr<R582CardParamT> block = std::make_unique<R582CardParamT>();

    explicit Slot(int s) : slot(s) {
        obj.slotNo = std::uint32_t(s);
        obj.card_type = R582_CARD_TYPE;
        obj.soft_version = R582_SOFT_VERSION;
        obj.card_block = block.get();
        r582_g_obj[s] = &obj;
        R582XmlLoadDefaultParam(s, block.get());
        desc.slot = std::uint32_t(s);
        desc.xml_file = &R582XmlParamFile[s];
        desc.block = block.get();
        cardInsert(&desc);
    }
    ~Slot() { r582_g_obj[slot] = nullptr; }
};

// Each test on a fresh stand-in and a file root named after it.
class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        chassis::reset();
        plat::set_file_root(block_tmp_root(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
};

// A plain document written as gzip's own tool writes it.
inline void write_gz(const std::string& path, const std::string& xml) {
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::string plain = path + ".plain";
    std::ofstream(plain) << xml;
    ASSERT_EQ(std::system(("gzip -c '" + plain + "' > '" + path + "'").c_str()), 0);
}

// A type declaration whose entity e9 expands to 10^10 characters.
inline std::string billion_laughs_dtd() {
    std::string dtd = "<!DOCTYPE xmlR582CardParamT [<!ENTITY e0 \"0123456789\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]>";
}

}  // namespace r582::test
