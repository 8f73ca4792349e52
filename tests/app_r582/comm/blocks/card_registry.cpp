/*
 * Builds the real modules and puts a recording wrapper between them and the registry. make()
 * registers the wrapper's address as the handle, so a call through link_ reaches rec_set, rec_get
 * or rec_app first and is then forwarded to the real object. Writes and app runs are noted on the
 * way, while reads pass through unrecorded. The notes may come from another thread, so mu_ guards
 * writes_, apps_ and tagger_.
 */
#include "tests/app_r582/comm/blocks/card_registry.h"

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "app_r582/audio/audioalc.h"
#include "app_r582/bypass/bypass.h"
#include "app_r582/startup/main.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"

namespace r582::test {

// Owns the real module through destroy, which stays empty until make() sets it. Its address is the
// registered handle, so it must stay put while the link is in use.
struct card_registry::wrapped {
    card_registry* reg;
    std::string name;
    void* real;
    task_set_params_fn set;
    task_get_params_fn get;
    task_app_fn app;
    std::function<void()> destroy;
    ~wrapped() {
        if (destroy) destroy();
    }
};

namespace {

using W = card_registry::wrapped;

void rec_set(void* h, int id, param_value v) {
    auto* w = static_cast<W*>(h);
    // Noted before forwarding, so the record holds the value as sent, not what the module keeps of
    // it.
    w->reg->record_write(w->name, id, v.i);
    w->set(w->real, id, v);
}
void rec_get(void* h, int id, void* dst) {
    auto* w = static_cast<W*>(h);
    w->get(w->real, id, dst);
}
void rec_app(void* h) {
    auto* w = static_cast<W*>(h);
    w->reg->record_app(w->name);
    w->app(w->real);
}

std::string numbered(const char* base, int n) { return base + std::to_string(n); }

}  // namespace

template <class Obj, class Attrs>
void card_registry::make(const std::string& name, Obj* (*create)(const Attrs*), const Attrs& attrs,
                         task_set_params_fn set, task_get_params_fn get, task_app_fn app) {
    Obj* real = create(&attrs);
    if (!real) throw std::runtime_error("cannot create " + name);
    auto w = std::make_unique<wrapped>();
    *w = {this, name, real, set, get, app, {}};
    // Set only after the assignment above. The temporary there runs ~wrapped too, and a filled
    // destroy in it would delete the module straight away.
    w->destroy = [real] { delete real; };
    register_task_obj e{};
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.handle = w.get();
    e.set_params = rec_set;
    e.get_params = rec_get;
    e.app = rec_app;
    // On failure the exception unwinds w, whose destructor deletes the module.
    if (pthread_link_register(link_, &e) != 0) throw std::runtime_error("registry full");
    // Moving the unique_ptr leaves the wrapper at the same address, so the handle stays valid even
    // when mods_ reallocates.
    mods_.push_back(std::move(w));
}

card_registry::card_registry() : link_(pthread_link_create()) {
    for (int p = 0; p < 24; ++p) {
        D7ctrl_attrs d{};
        d.index = p;
        // Eight ports share a table entry: port 7 uses entry 0, port 8 entry 1 and port 23 entry
        // 2.
        d.chip_index = glb_chip_table[p >> 3];
        d.card_bitrate_type = 1;
        make(numbered("D7ctrl", p), D7ctrl_create, d, D7ctrl_set_params, D7ctrl_get_params,
             D7ctrl_app);
        logoctrl_attrs l{};
        l.index = p;
        l.chip_index = d.chip_index;
        l.card_bitrate_type = 1;
        make(numbered("Logoctrl", p), logoctrl_create, l, logoctrl_set_params,
             logoctrl_get_params, logoctrl_app);
        // Multiscreen modules exist only for ports 0, 4, 8, 12, 16 and 20.
        if (p % 4 == 0) {
            Multiscreen_attrs m{};
            m.index = p;
            m.chip_index = d.chip_index;
            m.card_bitrate_type = 1;
            make(numbered("Multiscreen", p), Multiscreen_create, m, Multiscreen_set_params,
                 Multiscreen_get_params, Multiscreen_app);
        }
    }
    for (int g = 0; g < 3; ++g) {
        sysconfig_attrs s{};
        s.chip_index = glb_chip_table[g];
        make(numbered("sysconfig", g), sysconfig_create, s, sysconfig_set_params,
             sysconfig_get_params, sysconfig_app);
    }
    make("audioalc", alc_create, alc_attrs{}, alc_set_params, alc_get_params, alc_app);
    make("fpgaconfig", fpgaconfig_create, fpgaconfig_attrs{}, fpgaconfig_set_params,
         fpgaconfig_get_params, fpgaconfig_app);
    make("esparse", esparse_create, esparse_attrs{}, esparse_set_params, esparse_get_params,
         esparse_app);
    make("esget", esget_create, esget_attrs{}, esget_set_params, esget_get_params, esget_app);
    make("sysrun", sysrun_create, sysrun_attrs{}, sysrun_set_params, sysrun_get_params,
         sysrun_app);
    make("bypass", bypass_create, bypass_attrs{}, bypass_set_params, bypass_get_params,
         bypass_app);
    make("pcrRebuild", pcr_rebuild_create, pcr_rebuild_attrs{}, pcr_rebuild_set_params,
         pcr_rebuild_get_params, pcr_rebuild_app);
}

card_registry::~card_registry() {
    // The registry holds copies of the entries only; the modules go with mods_.
    mods_.clear();
    pthread_link_delete(link_);
}

std::int32_t card_registry::get(const std::string& module, int id) const {
    // An unlikely marker value, which the caller sees if the lookup leaves v unwritten.
    std::int32_t v = -123456789;
    get_from_register_task(link_, module.c_str(), &v, id);
    return v;
}

void* card_registry::module(const std::string& name) const {
    // Hands out the real object, not its wrapper, so calls made directly on it are not recorded.
    for (const auto& w : mods_)
        if (w->name == name) return w->real;
    return nullptr;
}

void card_registry::record_write(const std::string& module, int id, std::int32_t value) {
    std::lock_guard lk(mu_);
    // The tagger runs with mu_ held, so it must not call back into methods that lock it, such as
    // writes() or clear(). With two apps logged since the last clear, apps_before is 2. Without a
    // tagger the tag is 0.
    writes_.push_back({module, id, value, apps_.size(), tagger_ ? tagger_() : 0});
}

void card_registry::record_app(const std::string& module) {
    std::lock_guard lk(mu_);
    apps_.push_back(module);
}

std::vector<write_rec> card_registry::writes() const {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, which lets touched() and touched_tagged() loop over it
    // while new writes arrive.
    return writes_;
}

std::vector<std::string> card_registry::apps() const {
    std::lock_guard lk(mu_);
    return apps_;
}

void card_registry::clear() {
    std::lock_guard lk(mu_);
    // The tagger survives a clear, while apps_before counts from zero again.
    writes_.clear();
    apps_.clear();
}

void card_registry::set_tagger(std::function<std::uint32_t()> f) {
    std::lock_guard lk(mu_);
    tagger_ = std::move(f);
}

touched_set card_registry::touched() const {
    // Repeated writes to one id collapse into a single entry, and their values are dropped.
    touched_set s;
    for (const auto& w : writes()) s.insert({w.module, w.id});
    return s;
}

touched_set card_registry::touched_tagged(std::uint32_t tag) const {
    touched_set s;
    for (const auto& w : writes())
        if (w.tag == tag) s.insert({w.module, w.id});
    return s;
}

void add(touched_set& s, const std::string& module, std::initializer_list<int> ids) {
    for (int id : ids) s.insert({module, id});
}

}  // namespace r582::test
