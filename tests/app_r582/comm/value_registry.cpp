/*
 * Fills a task registry with stub modules that keep their integers in a map, so tests can watch
 * what other code sets and reads through the registry. Sets arriving that way are stored and
 * recorded in order in the owner's writes_, while reads fall back to a value computed from module
 * and id.
 */
#include "tests/app_r582/comm/value_registry.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace r582::test {

void stub_set(void* h, int id, param_value v) {
    auto* s = static_cast<value_registry::stub*>(h);
    s->vals[id] = v.i;
    s->owner->writes_.push_back({s->name, id, v.i});
}

namespace {

void stub_get(void* h, int id, void* dst) {
    auto* s = static_cast<value_registry::stub*>(h);
    auto it = s->vals.find(id);
    std::int32_t v = it != s->vals.end() ? it->second : s->base + id;
    std::memcpy(dst, &v, 4);
}

void stub_app(void* h) { ++static_cast<value_registry::stub*>(h)->apps; }

}  // namespace

// Gives 64 names: 48 for the two kinds present at each p, 6 for p = 0, 4, ... 20, then 3 and 7.
std::vector<std::string> card_module_names() {
    std::vector<std::string> n;
    for (int p = 0; p < 24; ++p) {
        n.push_back("D7ctrl" + std::to_string(p));
        n.push_back("Logoctrl" + std::to_string(p));
        if (p % 4 == 0) n.push_back("Multiscreen" + std::to_string(p));
    }
    for (int g = 0; g < 3; ++g) n.push_back("sysconfig" + std::to_string(g));
    for (const char* s : {"sysrun", "fpgaconfig", "esparse", "esget", "audioalc", "pcrRebuild", "bypass"})
        n.push_back(s);
    return n;
}

value_registry::value_registry() : link_(pthread_link_create()) {
    std::int32_t k = 1;
    for (const std::string& name : card_module_names()) {
        auto s = std::make_unique<stub>();
        s->name = name;
        // Makes unset values distinct across modules: id 5 of the second module reads 2 * 65536 +
        // 5 = 131077.
        s->base = k++ << 16;  // ids stay below 65536
        s->owner = this;
        register_task_obj e{};
        std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
        // The registry keeps this raw pointer. Moving the unique_ptr into stubs_ leaves the stub
        // at the same address.
        e.handle = s.get();
        e.set_params = stub_set;
        e.get_params = stub_get;
        e.app = stub_app;
        if (pthread_link_register(link_, &e) != 0) throw std::runtime_error("registry full");
        stubs_.push_back(std::move(s));
    }
}

value_registry::~value_registry() { pthread_link_delete(link_); }

value_registry::stub* value_registry::find(const std::string& module) const {
    for (const auto& s : stubs_)
        if (s->name == module) return s.get();
    throw std::runtime_error("no module " + module);
}

std::int32_t value_registry::value(const std::string& module, int id) const {
    // Goes through stub_get, so a test sees what a registry reader would, fallback included.
    std::int32_t v = 0;
    stub_get(find(module), id, &v);
    return v;
}

// Bypasses stub_set, so preparing a value leaves no entry in writes_.
void value_registry::put(const std::string& module, int id, std::int32_t v) { find(module)->vals[id] = v; }

int value_registry::apps(const std::string& module) const { return find(module)->apps; }

// Forgets the writes and app counts but keeps the stored values.
void value_registry::clear_records() {
    writes_.clear();
    for (auto& s : stubs_) s->apps = 0;
}

}  // namespace r582::test
