/*
 * Keeps a table of modules and passes calls on to their function pointers, by name or by entry. A
 * set hands the value to the module and marks its entry; a later pthread_link_app takes the marks
 * and runs app where one was set. Entries fill the table in registration order, which is also the
 * order of start, app and delete.
 */
#include "app_r582/core/pthread_link.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Gives atomic access while change_flg stays a plain int, so entries can still be copied by
// assignment, which std::atomic would forbid.
std::atomic_ref<int> mark_of(register_task_obj& e) { return std::atomic_ref<int>(e.change_flg); }

// The first match wins. Names should have at most 31 characters: a longer one is stored cut, and
// its full form no longer matches.
register_task_obj* find(pthread_link_handle link, const char* name) {
    for (int i = 0; i < link->nums; ++i) {
        register_task_obj& e = link->register_table[i];
        if (std::strncmp(e.name, name, kRegisterNameLen) == 0) return &e;
    }
    return nullptr;
}

}  // namespace

pthread_link_handle pthread_link_create() {
    // The braces zero the table and nums, so the registry starts empty.
    auto* link = new (std::nothrow) pthread_link_obj{};
    return link;
}

int pthread_link_register(pthread_link_handle link, const register_task_obj* entry) {
    if (!link || !entry || link->nums >= kRegisterMax) return -1;
    register_task_obj& e = link->register_table[link->nums];
    e = *entry;
    e.name[kRegisterNameLen - 1] = '\0';
    ++link->nums;
    return 0;
}

int set2register_task(pthread_link_handle link, const char* name, param_value value, int id) {
    if (!link || !name) return -1;
    register_task_obj* e = find(link, name);
    // An unknown name is not an error here: nothing is set and the result is still 0.
    if (e) set2register_entry(e, value, id);
    return 0;
}

int get_from_register_task(pthread_link_handle link, const char* name, void* dst, int id) {
    if (!link || !name || !dst) return -1;
    register_task_obj* e = find(link, name);
    if (e) get_from_register_entry(e, dst, id);
    return 0;
}

register_task_obj* pthread_link_find(pthread_link_handle link, const char* name) {
    return link && name ? find(link, name) : nullptr;
}

int set2register_entry(register_task_obj* e, param_value value, int id) {
    if (!e) return -1;
    if (e->set_params) e->set_params(e->handle, id, value);
    // Marked after the value is handed over; the other way round, an apply in between could use up
    // the mark before the new value was there.
    mark_of(*e).store(1);
    return 0;
}

int get_from_register_entry(register_task_obj* e, void* dst, int id) {
    if (!e || !dst) return -1;
    if (e->get_params) e->get_params(e->handle, id, dst);
    return 0;
}

int pthread_link_app(pthread_link_handle link) {
    if (!link) return -1;
    for (int i = 0; i < link->nums; ++i) {
        register_task_obj& e = link->register_table[i];
        // Take the mark before the app runs: a mark made meanwhile by
        // another thread stays for the next apply instead of being cleared.
        if (mark_of(e).exchange(0) && e.app) e.app(e.handle);
    }
    return 0;
}

int pthread_link_start_task(pthread_link_handle link) {
    if (!link) return -1;
    for (int i = 0; i < link->nums; ++i) {
        register_task_obj& e = link->register_table[i];
        if (e.start) e.id = e.start(e.handle, e.priority);
    }
    return 0;
}

// Returns -1 without a registry and -2 for a null or unknown name. Later entries move down, so
// entry pointers kept from pthread_link_find may then refer to another module.
int pthread_link_unregister(pthread_link_handle link, const char* name) {
    if (!link) return -1;
    if (!name) return -2;
    register_task_obj* e = find(link, name);
    if (!e) return -2;
    if (e->del) e->del(e->handle);
    int pos = int(e - link->register_table);
    // Closes the gap and keeps the order: removing position 1 of 4 moves 2 and 3 to 1 and 2, and
    // slot 3 is then blanked.
    for (int i = pos; i + 1 < link->nums; ++i) link->register_table[i] = link->register_table[i + 1];
    --link->nums;
    link->register_table[link->nums] = register_task_obj{};
    return 0;
}

int pthread_link_delete(pthread_link_handle link) {
    if (!link) return -1;
    for (int i = 0; i < link->nums; ++i) {
        register_task_obj& e = link->register_table[i];
        // Modules are deleted before the table that holds their handles is freed.
        if (e.del) e.del(e.handle);
    }
    delete link;
    return 0;
}

int pthread_link_change_flg(pthread_link_handle link, int position) {
    if (!link || position < 0 || position >= link->nums) return -1;
    return mark_of(link->register_table[position]).load();
}
