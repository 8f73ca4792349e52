// The messages between the soak and its SNMP client process, one per
// datagram of a SOCK_SEQPACKET pair; every field little-endian with its
// width written out.
//
// request: u32 seq, u16 caller, u8 kind, u8 type, u16 oid count, u32 each,
//          u16 value length, the value (an integer as i32)
// answer:  u32 seq, u8 outcome, u32 error status, u32 error index,
//          u8 value type, i32 integer, u16 text length, the text
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r582::soak::wire {

enum Kind : std::uint8_t { kGet = 1, kSet = 2, kStrangerGet = 3 };
// answered; no answer within the bound; never sent (the client could not)
enum Outcome : std::uint8_t { kAnswered = 0, kNoAnswer = 1, kNotSent = 2 };

struct Request {
    std::uint32_t seq = 0;
    std::uint16_t caller = 0;
    std::uint8_t kind = kGet;
    std::uint8_t type = 0;  // of a set's value: 0x02 integer, 0x04 octets
    std::vector<std::uint32_t> oid;
    std::string value;
};

struct Answer {
    std::uint32_t seq = 0;
    std::uint8_t outcome = kNotSent;
    std::uint32_t errstat = 0, errindex = 0;
    std::uint8_t vtype = 0;  // the varbind's type or exception (0x80..0x82)
    std::int32_t integer = 0;
    std::string text;
};

class Out {
  public:
    void u8(std::uint8_t v) { s_.push_back(char(v)); }
    void u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i) u8(std::uint8_t(v >> (8 * i)));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(std::uint8_t(v >> (8 * i)));
    }
    void bytes(const std::string& b) {
        u16(std::uint16_t(b.size()));
        s_ += b;
    }
    const std::string& str() const { return s_; }

  private:
    std::string s_;
};

// Reads fields off a message; a short message leaves ok() false.
class In {
  public:
    In(const char* p, std::size_t n) : p_(p), n_(n) {}
    std::uint8_t u8() {
        if (at_ >= n_) return fail();
        return std::uint8_t(p_[at_++]);
    }
    std::uint16_t u16() {
        std::uint16_t v = u8();
        return std::uint16_t(v | u8() << 8);
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(u8()) << (8 * i);
        return v;
    }
    std::string bytes() {
        const std::size_t len = u16();
        if (!ok_ || n_ - at_ < len) return fail(), std::string();
        std::string b(p_ + at_, len);
        at_ += len;
        return b;
    }
    bool ok() const { return ok_ && at_ == n_; }

  private:
    std::uint8_t fail() {
        ok_ = false;
        return 0;
    }
    const char* p_;
    std::size_t n_, at_ = 0;
    bool ok_ = true;
};

inline std::string encode(const Request& r) {
    Out o;
    o.u32(r.seq);
    o.u16(r.caller);
    o.u8(r.kind);
    o.u8(r.type);
    o.u16(std::uint16_t(r.oid.size()));
    for (std::uint32_t v : r.oid) o.u32(v);
    o.bytes(r.value);
    return o.str();
}

inline bool decode(const char* p, std::size_t n, Request* r) {
    In in(p, n);
    r->seq = in.u32();
    r->caller = in.u16();
    r->kind = in.u8();
    r->type = in.u8();
    const std::uint16_t count = in.u16();
    if (count > 128) return false;
    r->oid.resize(count);
    for (auto& v : r->oid) v = in.u32();
    r->value = in.bytes();
    return in.ok();
}

inline std::string encode(const Answer& a) {
    Out o;
    o.u32(a.seq);
    o.u8(a.outcome);
    o.u32(a.errstat);
    o.u32(a.errindex);
    o.u8(a.vtype);
    o.u32(std::uint32_t(a.integer));
    o.bytes(a.text);
    return o.str();
}

inline bool decode(const char* p, std::size_t n, Answer* a) {
    In in(p, n);
    a->seq = in.u32();
    a->outcome = in.u8();
    a->errstat = in.u32();
    a->errindex = in.u32();
    a->vtype = in.u8();
    a->integer = std::int32_t(in.u32());
    a->text = in.bytes();
    return in.ok();
}

}  // namespace r582::soak::wire
