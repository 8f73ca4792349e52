// The SNMP agent's core in the stand-in: the tables a card module registered
// and their rows, and the work behind the module's read and write wrappers
// (var_table, write_table). The network side (fw_snmp_agent.cpp) and the
// tests both reach the tables through snmp_get, snmp_next and snmp_set, so
// every request goes agent -> column's read wrapper -> var_table -> the
// descriptor's hooks, as on the chassis.
#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"

namespace r582::chassis {
namespace {

using Oid = std::vector<std::uint32_t>;

// One registered table. columns stays the module's array and its address is the table's identity:
// table_of and g_rows both go by it, so a descriptor must point at the very array that was
// registered.
struct Table {
    Oid oid;  // the table's entry: columns and then keys follow
    R582SnmpColumn* columns;
    int count;
};

std::mutex g_mu;
std::vector<Table> g_tables;  // in registration order
// Rows by the descriptor's column rows: a row may come before its table.
std::map<const R582SnmpColumn*, std::set<Oid>> g_rows;

// Separate from g_mu, so that the observer can read the tables. mib_register holds this one while
// the observer runs, so the observer must not call set_snmp_table_observer.
std::mutex g_observer_mu;
std::function<void()> g_observer;  // longest text a get gives back

// Hands back copies, which lets the caller go on without g_mu while it waits for the table's
// semaphore or runs a hook. rows may be null when they aren't wanted.
bool table_of(const R582SnmpIndex* desc, Table* out, std::set<Oid>* rows) {
    std::lock_guard lk(g_mu);
    if (!desc || !desc->columns) return false;
    for (const Table& t : g_tables)
        if (t.columns == desc->columns) {
            *out = t;
            if (rows) *rows = g_rows[desc->columns];
            return true;
        }
    return false;
}

// Holds a table's semaphore for a scope.
class TableLock {
public:
    // A table without a semaphore is simply not locked. Where both are needed, the semaphore is
    // taken before g_mu, and a new user must keep that order to avoid a deadlock.
    explicit TableLock(R582SnmpIndex* desc) : sem_(desc ? desc->sem : nullptr) {
        if (sem_) semTake(sem_, WAIT_FOREVER);
    }
    ~TableLock() {
        if (sem_) semGive(sem_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    SEM_ID sem_;
};

// Joins the two halves of the id: id_lo 0x1234 with id_hi 1 gives 0x11234.
std::uint32_t id_of(const R582SnmpColumn& c) { return std::uint32_t(c.id_lo) | std::uint32_t(c.id_hi) << 16; }

// Searches by the column's number, which need not match its place in the array.
const R582SnmpColumn* column_of(const Table& t, std::uint32_t number) {
    for (int i = 0; i < t.count; ++i)
        if (t.columns[i].column == number) return &t.columns[i];
    return nullptr;
}

bool prefixed(const Oid& oid, const Oid& prefix) {
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

// The table and column an instance identifier names, and its keys.
bool split_instance(const Oid& oid, Table* t, const R582SnmpColumn** col, Oid* keys) {
    std::lock_guard lk(g_mu);
    // The first registered table whose identifier is a proper prefix wins. The result can be true
    // with a null column when the number is unknown, so callers test both.
    for (const Table& x : g_tables) {
        if (!prefixed(oid, x.oid) || oid.size() <= x.oid.size()) continue;
        *t = x;
        *col = column_of(x, oid[x.oid.size()]);
        keys->assign(oid.begin() + std::ptrdiff_t(x.oid.size()) + 1, oid.end());
        return true;
    }
    return false;
}

SnmpResult answer(const R582SnmpColumn& col, const std::uint8_t* value, std::size_t len, const Oid& oid) {
    SnmpResult r;
    r.error = SNMP_OK;
    r.oid = oid;
    r.type = col.type;
    // An integer's value must point at a whole long, as var_table supplies, and len is not used
    // for it. Copying here also matters because var_table reuses its buffers on the thread's next
    // read.
    if (col.type == R582_SNMP_INTEGER) {
        long v;
        std::memcpy(&v, value, sizeof v);
        r.integer = v;
    } else {
        r.text.assign(reinterpret_cast<const char*>(value), len);
    }
    return r;
}

// One column's read wrapper with an identifier buffer of the agent's size.
const std::uint8_t* read_column(R582SnmpColumn* col, Oid& oid, int exact, std::size_t* len, R582SnmpWriteFn* wm) {
    std::uint32_t name[R582_SNMP_MAX_OID] = {};
    std::size_t n = std::min(oid.size(), R582_SNMP_MAX_OID);
    std::copy_n(oid.begin(), n, name);
    const std::uint8_t* v = col->read(col, name, &n, exact, len, wm);
    // The identifier is replaced on success alone; after a failed read the caller still has the
    // one it asked with.
    if (v) oid.assign(name, name + std::min(n, R582_SNMP_MAX_OID));
    return v;
}

}  // namespace

void forget_snmp() {
    std::lock_guard lk(g_mu);
    g_tables.clear();
    g_rows.clear();
}

// Keeps the tables, so rows can be added again without another mib_register.
void forget_snmp_rows() {
    std::lock_guard lk(g_mu);
    g_rows.clear();
}

void set_snmp_table_observer(std::function<void()> fn) {
    std::lock_guard lk(g_observer_mu);
    g_observer = std::move(fn);
}

std::vector<SnmpTableInfo> snmp_tables() {
    std::lock_guard lk(g_mu);
    std::vector<SnmpTableInfo> out;
    for (const Table& t : g_tables) {
        SnmpTableInfo i{t.oid, {}, {}};
        for (int c = 0; c < t.count; ++c) i.columns.push_back(t.columns[c]);
        auto it = g_rows.find(t.columns);
        if (it != g_rows.end()) i.rows.assign(it->second.begin(), it->second.end());
        out.push_back(std::move(i));
    }
    return out;
}

SnmpResult snmp_get(const std::vector<std::uint32_t>& oid) {
    Table t;
    const R582SnmpColumn* col = nullptr;
    Oid keys;
    if (!split_instance(oid, &t, &col, &keys) || !col) return {SNMP_NO_SUCH_OBJECT, oid, 0, 0, {}};
    Oid name = oid;
    std::size_t len = 0;
    R582SnmpWriteFn wm = nullptr;
    const std::uint8_t* v = read_column(const_cast<R582SnmpColumn*>(col), name, 1, &len, &wm);
    if (!v) return {SNMP_NO_SUCH_INSTANCE, oid, 0, 0, {}};
    return answer(*col, v, len, name);
}

// Walks tables and columns in identifier order and returns the first instance after oid. The
// tables are copied first because the read wrappers lead to var_table, which takes g_mu itself.
SnmpResult snmp_next(const std::vector<std::uint32_t>& oid) {
    std::vector<Table> tables;
    {
        std::lock_guard lk(g_mu);
        tables = g_tables;
    }
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.oid < b.oid; });
    for (const Table& t : tables) {
        std::vector<R582SnmpColumn*> cols;
        for (int c = 0; c < t.count; ++c) cols.push_back(&t.columns[c]);
        std::sort(cols.begin(), cols.end(), [](auto* a, auto* b) { return a->column < b->column; });
        for (R582SnmpColumn* col : cols) {
            Oid base = t.oid;
            base.push_back(col->column);
            // Past this column altogether: its instances all start with base.
            if (oid > base && !prefixed(oid, base)) continue;
            Oid name = oid < base ? base : oid;
            std::size_t len = 0;
            R582SnmpWriteFn wm = nullptr;
            if (const std::uint8_t* v = read_column(col, name, 0, &len, &wm)) return answer(*col, v, len, name);
        }
    }
    return {SNMP_END_OF_MIB, oid, 0, 0, {}};
}

int snmp_set(const std::vector<std::uint32_t>& oid, std::uint8_t type, const void* value, std::size_t len,
             SnmpSetPhase phase) {
    Table t;
    const R582SnmpColumn* col = nullptr;
    Oid keys;
    if (!split_instance(oid, &t, &col, &keys) || !col) return SNMP_ERR_NOT_WRITABLE;
    Oid name = oid;
    std::size_t vlen = 0;
    R582SnmpWriteFn wm = nullptr;
    // This read is made for its side results: whether the row exists and which write function
    // belongs to it.
    const std::uint8_t* v = read_column(const_cast<R582SnmpColumn*>(col), name, 1, &vlen, &wm);
    // A missing row also leaves wm null, so a writable column without a value reports that the row
    // can't be created, while the other cases report that it can't be written.
    if (!wm) return col->access == R582_SNMP_RONLY || v ? SNMP_ERR_NOT_WRITABLE : SNMP_ERR_NO_CREATION;
    if (!v) return SNMP_ERR_NO_CREATION;
    std::vector<std::uint32_t> n(oid);
    auto* val = static_cast<std::uint8_t*>(const_cast<void*>(value));
    auto run = [&](int action) { return wm(action, val, type, len, nullptr, n.data(), n.size()); };
    if (phase == SnmpSetPhase::check) return run(SNMP_ACTION_RESERVE1);
    if (phase == SnmpSetPhase::apply) return run(SNMP_ACTION_ACTION);
    // For the remaining phase the whole sequence runs in one go and ends at the first error. With
    // write_table behind it, the value is set in the ACTION step and the others just check.
    for (int a : {SNMP_ACTION_RESERVE1, SNMP_ACTION_RESERVE2, SNMP_ACTION_ACTION})
        if (int e = run(a)) return e;
    return run(SNMP_ACTION_COMMIT);
}

}  // namespace r582::chassis

using namespace r582::chassis;

extern "C" {

int mib_register(const std::uint32_t* oid, int oid_len, R582SnmpColumn* columns, int column_count, int row_size) {
    int r = record_call("mib_register", {oid_len, column_count, row_size});
    if (!oid || oid_len < 1 || oid_len > 64 || !columns || column_count < 1 || row_size != 20) return -1;
    {
        std::lock_guard lk(g_mu);
        g_tables.push_back({Oid(oid, oid + oid_len), columns, column_count});
    }
    // g_mu is already released and the table stored, so the observer finds the new table in
    // snmp_tables.
    std::lock_guard lk(g_observer_mu);
    if (g_observer) g_observer();
    return r;
}

int add_row_table(const std::uint32_t* keys, int key_count, R582SnmpIndex* desc) {
    int r = record_call("add_row_table", {key_count});
    // The limit of three keys matches the three-word key buffers in var_table and write_table,
    // which copy without checking again. Adding a row that exists changes nothing.
    if (!keys || key_count < 1 || key_count > 3 || !desc || !desc->columns) return -1;
    // The agent changes a table's rows under the table's semaphore, which it
    // also holds while a read or write goes through the module's hooks.
    TableLock tl(desc);
    std::lock_guard lk(g_mu);
    g_rows[desc->columns].insert(Oid(keys, keys + key_count));
    return r;
}

std::uint8_t* var_table(R582SnmpColumn* vp, std::uint32_t* name, std::size_t* length, int exact, std::size_t* var_len,
                        R582SnmpWriteFn* write_method, R582SnmpIndex* desc) {
    // Cleared before anything can fail, since snmp_set reads a null here as not writable.
    if (write_method) *write_method = nullptr;
    if (!vp || !name || !length || !var_len || !desc) return nullptr;
    Table t;
    std::set<Oid> rows;
    if (!table_of(desc, &t, &rows)) return nullptr;
    Oid asked(name, name + std::min(*length, R582_SNMP_MAX_OID));
    Oid base = t.oid;
    base.push_back(vp->column);
    const Oid* found = nullptr;
    Oid inst;
    for (const Oid& keys : rows) {
        // Rows whose key count doesn't fit the descriptor are passed over.
        if (keys.size() != desc->key_count) continue;
        inst = base;
        inst.insert(inst.end(), keys.begin(), keys.end());
        // Rows come in ascending numeric order, so for a next request the first one greater than
        // asked is also the nearest: with rows 1, 2 and 10, asking behind 2 finds 10.
        if (exact ? inst == asked : inst > asked) {
            found = &keys;
            break;
        }
    }
    if (!found || inst.size() > R582_SNMP_MAX_OID) return nullptr;
    std::copy(inst.begin(), inst.end(), name);
    *length = inst.size();
    std::uint32_t keys[3] = {};
    std::copy(found->begin(), found->end(), keys);

    // Held to the end of the function, so a text the hook returns by pointer is copied before
    // another holder of the semaphore can change it.
    TableLock lk(desc);
    std::uintptr_t v = desc->get ? desc->get(keys, id_of(*vp), 0) : 0xFFFFFFFFu;
    if (write_method && vp->access == R582_SNMP_RWRITE) *write_method = desc->write;
    if (vp->type == R582_SNMP_INTEGER) {
        static thread_local long out;
        // Narrows to 32 bits and extends the sign, so 0xFFFFFFFF becomes -1 even where long has 64
        // bits.
        out = long(std::int32_t(std::uint32_t(v)));
        *var_len = sizeof out;
        return reinterpret_cast<std::uint8_t*>(&out);
    }
    static thread_local char text[R582_SNMP_TEXT_MAX + 1];
    // Both 0 and 0xFFFFFFFF count as no text and give an empty string; neither is followed as a
    // pointer.
    const char* p = v == 0 || v == 0xFFFFFFFFu ? "" : reinterpret_cast<const char*>(v);
    std::size_t n = strnlen(p, R582_SNMP_TEXT_MAX);
    std::memcpy(text, p, n);
    text[n] = 0;
    *var_len = n;
    return reinterpret_cast<std::uint8_t*>(text);
}

int write_table(int action, std::uint8_t* var_val, std::uint8_t var_val_type, std::size_t var_val_len, std::uint8_t*,
                std::uint32_t* name, std::size_t name_len, R582SnmpIndex* desc) {
    Table t;
    std::set<Oid> rows;
    if (!name || !table_of(desc, &t, &rows)) return SNMP_ERR_NOT_WRITABLE;
    Oid oid(name, name + name_len);
    // The name must be the table, one column number and the full set of keys: nine table numbers
    // and two keys make twelve.
    if (!prefixed(oid, t.oid) || oid.size() != t.oid.size() + 1 + desc->key_count) return SNMP_ERR_NO_CREATION;
    const R582SnmpColumn* col = column_of(t, oid[t.oid.size()]);
    if (!col || col->access != R582_SNMP_RWRITE) return SNMP_ERR_NOT_WRITABLE;
    Oid keys(oid.begin() + std::ptrdiff_t(t.oid.size()) + 1, oid.end());
    if (!rows.count(keys)) return SNMP_ERR_NO_CREATION;
    bool integer = col->type == R582_SNMP_INTEGER;
    if (var_val_type != (integer ? SNMP_ASN_INTEGER : SNMP_ASN_OCTETS) || !var_val) return SNMP_ERR_WRONG_TYPE;
    // A text that is too long is refused rather than cut, which also keeps the copy below within
    // its buffer.
    if (integer ? var_val_len != sizeof(long) : var_val_len > R582_SNMP_TEXT_MAX) return SNMP_ERR_WRONG_LENGTH;
    // All checks run for every action, but the other actions end here, so a request can be tried
    // without touching the module.
    if (action != SNMP_ACTION_ACTION) return SNMP_OK;

    std::uint32_t k[3] = {};
    std::copy(keys.begin(), keys.end(), k);
    std::uintptr_t value;
    // A text reaches the module whole, as a terminated copy.
    char text[R582_SNMP_TEXT_MAX + 1];
    if (integer) {
        long v;
        std::memcpy(&v, var_val, sizeof v);
        // The hook gets the low 32 bits, so -1 arrives as 0xFFFFFFFF, the mirror of what var_table
        // does when reading.
        value = std::uintptr_t(std::uint32_t(v));
    } else {
        std::memcpy(text, var_val, var_val_len);
        text[var_val_len] = 0;
        // The text lives in this call's stack frame, so a set hook that wants to keep it must copy
        // it.
        value = reinterpret_cast<std::uintptr_t>(text);
    }
    TableLock lk(desc);
    std::int32_t r = desc->set ? desc->set(k, id_of(*col), value) : -1;
    return r == 0 ? SNMP_OK : SNMP_ERR_GEN;
}

}  // extern "C"
