// A registry module reached through its entry, found once by name (see
// pthread_link_find): for modules that read or write another module's
// parameters many times a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app_r582/core/pthread_link.h"

namespace r582::core {

class module_ref {
public:
    module_ref() = default;
    void bind(pthread_link_handle link, const char* name) {
        std::snprintf(name_, sizeof name_, "%s", name ? name : "");
        e_ = pthread_link_find(link, name_);
    }
    // The name formatted with n: ("D7ctrl%d", 5) is "D7ctrl5".
    void bind(pthread_link_handle link, const char* fmt, int n) {
        char buf[kRegisterNameLen];
        std::snprintf(buf, sizeof buf, fmt, n);
        bind(link, buf);
    }
    bool bound() const { return e_ != nullptr; }
    // The entry still carries the name it was found under (its registry
    // alive and unchanged); an unbound reference counts as unchanged.
    bool unchanged() const { return !e_ || std::strncmp(e_->name, name_, kRegisterNameLen) == 0; }

    // The module's value of id; if_absent when no module has the name.
    std::int32_t get(int id, std::int32_t if_absent = 0) const {
        std::int32_t v = if_absent;
        get_from_register_entry(e_, &v, id);
        return v;
    }
    void set(int id, std::int32_t value) const { set2register_entry(e_, value, id); }

private:
    register_task_obj* e_ = nullptr;
    char name_[kRegisterNameLen] = {};
};

}  // namespace r582::core
