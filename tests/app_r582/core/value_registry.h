// A registry of stand-in modules under the card's module names whose every
// parameter reads as a number of its own (module base + id) unless a test
// set it, so that a value read from the wrong module or id shows. Writes are
// recorded and kept; apps are counted.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_r582/core/pthread_link.h"

namespace r582::test {

class value_registry {
public:
    struct write_rec {
        std::string module;
        int id;
        std::int32_t value;
    };

    // Stand-ins for every card module but those named in `real`, which the
    // test registers itself (add).
    explicit value_registry(std::initializer_list<std::string> real = {});
    void add(const char* name, void* handle, task_set_params_fn set, task_get_params_fn get, task_app_fn app);
    // Called on every write to a stand-in, before it is stored.
    std::function<void(const write_rec&)> on_write;
    ~value_registry();
    value_registry(const value_registry&) = delete;
    value_registry& operator=(const value_registry&) = delete;

    pthread_link_handle link() const { return link_; }
    // What a read of (module, id) gives now.
    std::int32_t value(const std::string& module, int id) const;
    // Sets a value without a write record.
    void put(const std::string& module, int id, std::int32_t v);
    const std::vector<write_rec>& writes() const { return writes_; }
    int apps(const std::string& module) const;
    void clear_records();

    struct stub {
        std::string name;
        std::int32_t base;
        std::map<int, std::int32_t> vals;
        value_registry* owner;
        int apps = 0;
    };

private:
    stub* find(const std::string& module) const;
    friend void stub_set(void*, int, param_value);
    pthread_link_handle link_ = nullptr;
    std::vector<std::unique_ptr<stub>> stubs_;
    std::vector<write_rec> writes_;
};

// Every module name of the card, in registration order.
std::vector<std::string> card_module_names();

}  // namespace r582::test
