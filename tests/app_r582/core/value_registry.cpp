#include "tests/app_r582/core/value_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace r582::test {

void stub_set(void* h, int id, param_value v) {
    auto* s = static_cast<value_registry::stub*>(h);
    value_registry::write_rec w{s->name, id, v.i};
    // The hook runs before the store, so a value() call inside it still returns the old number. An
    // empty hook is skipped.
    if (s->owner->on_write) s->owner->on_write(w);
    s->vals[id] = v.i;
    s->owner->writes_.push_back(std::move(w));
}

namespace {

void stub_get(void* h, int id, void* dst) {
    auto* s = static_cast<value_registry::stub*>(h);
    auto it = s->vals.find(id);
    // An id never set reads as base plus id, and reading does not add it to the map.
    std::int32_t v = it != s->vals.end() ? it->second : s->base + id;
    std::memcpy(dst, &v, 4);
}

void stub_app(void* h) { ++static_cast<value_registry::stub*>(h)->apps; }

}  // namespace

std::vector<std::string> card_module_names() {
    std::vector<std::string> n;
    for (int p = 0; p < 24; ++p) {
        n.push_back("D7ctrl" + std::to_string(p));
        n.push_back("Logoctrl" + std::to_string(p));
        // Every fourth number only: 0, 4, 8, 12, 16 and 20.
        if (p % 4 == 0) n.push_back("Multiscreen" + std::to_string(p));
    }
    for (int g = 0; g < 3; ++g) n.push_back("sysconfig" + std::to_string(g));
    for (const char* s : {"sysrun", "fpgaconfig", "esparse", "esget", "audioalc", "pcrRebuild", "bypass"})
        n.push_back(s);
    return n;
}

value_registry::value_registry(std::initializer_list<std::string> real) : link_(pthread_link_create()) {
    std::int32_t k = 1;
    for (const std::string& name : card_module_names()) {
        if (std::find(real.begin(), real.end(), name) != real.end()) continue;
        auto s = std::make_unique<stub>();
        s->name = name;
        // The first stub gets base 65536, so its id 5 reads 65541; the next starts at 131072.
        // Names skipped above use up no base.
        s->base = k++ << 16;  // ids stay below 65536
        s->owner = this;
        // The registry keeps this raw pointer. It stays valid while stubs_ grows, because the
        // vector moves the owning pointers and not the stubs.
        add(name.c_str(), s.get(), stub_set, stub_get, stub_app);
        stubs_.push_back(std::move(s));
    }
}

void value_registry::add(const char* name, void* handle, task_set_params_fn set, task_get_params_fn get,
                         task_app_fn app) {
    register_task_obj e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.handle = handle;
    e.set_params = set;
    e.get_params = get;
    e.app = app;
    if (pthread_link_register(link_, &e) != 0) throw std::runtime_error("registry full");
}

// Runs before the members are destroyed, so the stubs still exist while the registry is taken
// down.
value_registry::~value_registry() { pthread_link_delete(link_); }

value_registry::stub* value_registry::find(const std::string& module) const {
    for (const auto& s : stubs_)
        if (s->name == module) return s.get();
    throw std::runtime_error("no module " + module);
}

std::int32_t value_registry::value(const std::string& module, int id) const {
    std::int32_t v = 0;
    stub_get(find(module), id, &v);
    return v;
}

void value_registry::put(const std::string& module, int id, std::int32_t v) { find(module)->vals[id] = v; }

int value_registry::apps(const std::string& module) const { return find(module)->apps; }

void value_registry::clear_records() {
    writes_.clear();
    // Stored values survive; only the write log and the apply counts start over.
    for (auto& s : stubs_) s->apps = 0;
}

}  // namespace r582::test
