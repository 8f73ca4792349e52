// The card's modules as real shells in a test registry, each behind a
// recording layer, so a test sees every (module, id, value) a translation
// writes and reads back what the module kept after clamping. The records
// may be made on another thread (the card's command link).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_r582/core/pthread_link.h"

namespace r582::test {

struct write_rec {
    std::string module;
    int id;
    std::int32_t value;
    std::size_t apps_before;  // apps run before this write since the last clear
    std::uint32_t tag = 0;    // what the tagger said when the write was made
};
using touched_set = std::set<std::pair<std::string, int>>;

class card_registry {
public:
    card_registry();
    ~card_registry();
    card_registry(const card_registry&) = delete;
    card_registry& operator=(const card_registry&) = delete;

    pthread_link_handle link() const { return link_; }
    // What the module stores now.
    std::int32_t get(const std::string& module, int id) const;
    std::vector<write_rec> writes() const;
    // The module object registered under `name` (null when none).
    void* module(const std::string& name) const;
    touched_set touched() const;
    // Only the writes whose tag is `tag`.
    touched_set touched_tagged(std::uint32_t tag) const;
    // Apps run since the last clear, by module.
    std::vector<std::string> apps() const;
    void clear();
    // Every later write is tagged with what `f` returns then.
    void set_tagger(std::function<std::uint32_t()> f);

    struct wrapped;
    // What the recording layer calls, on whatever thread writes.
    void record_write(const std::string& module, int id, std::int32_t value);
    void record_app(const std::string& module);

private:
    template <class Obj, class Attrs>
    void make(const std::string& name, Obj* (*create)(const Attrs*), const Attrs& attrs,
              task_set_params_fn set, task_get_params_fn get, task_app_fn app);

    pthread_link_handle link_ = nullptr;
    std::vector<std::unique_ptr<wrapped>> mods_;
    mutable std::mutex mu_;
    std::vector<write_rec> writes_;
    std::vector<std::string> apps_;
    std::function<std::uint32_t()> tagger_;
};

// Every (module, id + k) for k in ids, a readable way to list expectations.
void add(touched_set& s, const std::string& module, std::initializer_list<int> ids);

}  // namespace r582::test
