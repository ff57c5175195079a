/*
 * Turns DNS packets into Message values and back. parse moves one Reader cursor from the header to
 * the last byte, and a read that would pass the end returns false, which parse reports as the
 * single kMalformed error. write goes the other way by appending to a string: header and counts
 * first, then the questions, then the three record sections. The builders with names ending in
 * _data make the rdata that a Record carries raw, so reading or writing a record needs no
 * knowledge of its type.
 */
#include "discovery/dns.h"

#include <algorithm>

#include "base/text.h"

namespace vc::discovery::dns {
namespace {

constexpr int kMaxJumps = 16;

const Error kMalformed(ErrorKind::Invalid, "malformed DNS message");

// Cursor over borrowed bytes, so the packet must outlive it. A failed read may leave the cursor
// partway (u32 can consume its first half), so callers give up on the first false.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = static_cast<uint8_t>(p_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    // The casts to uint8_t come before the shift because char may be signed: a byte 0xFF would
    // otherwise widen to -1 and set every upper bit.
    v = static_cast<uint16_t>((static_cast<uint8_t>(p_[pos_]) << 8) |
                              static_cast<uint8_t>(p_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (uint32_t{hi} << 16) | lo;
    return true;
  }
  bool bytes(size_t n, std::string& out) {
    if (pos_ + n > p_.size()) return false;
    out.assign(p_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // A name at the cursor, following compression pointers that point only
  // backwards, at most kMaxJumps of them.
  bool name(Name& out) {
    out.clear();
    size_t at = pos_;
    // Counts wire bytes, not characters: a.b.local takes 2 + 2 + 6 + 1 = 11. The count continues
    // across jumps, so pointers cannot build a name longer than kMaxName.
    size_t total = 1;  // the root's zero byte
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (at >= p_.size()) return false;
      const uint8_t len = static_cast<uint8_t>(p_[at]);
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size() || ++jumps > kMaxJumps) return false;
        // The low 14 bits are an offset from the start of the packet: C0 0C gives 12, the first
        // byte after the header.
        const size_t target = (size_t{len & 0x3Fu} << 8) | static_cast<uint8_t>(p_[at + 1]);
        if (target >= at) return false;  // only backwards, so no loop
        // Reading resumes after the first pointer met, wherever later jumps lead; from here on
        // only at moves.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the reserved label kinds
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if (len > kMaxLabel || at + 1 + len > p_.size()) return false;
      total += 1 + len;
      if (total > kMaxName) return false;
      out.emplace_back(p_.substr(at + 1, len));
      at += 1 + len;
    }
  }
  bool done() const { return pos_ == p_.size(); }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

bool read_record(Reader& r, Record& rec) {
  uint16_t len = 0;
  // The reads run left to right in wire order, and && stops at the first failure.
  return r.name(rec.name) && r.u16(rec.type) && r.u16(rec.klass) && r.u32(rec.ttl) && r.u16(len) &&
         r.bytes(len, rec.rdata);
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void put_record(std::string& out, const Record& r) {
  out += name_wire(r.name);
  put16(out, r.type);
  put16(out, r.klass);
  put32(out, r.ttl);
  put16(out, static_cast<uint16_t>(r.rdata.size()));
  out += r.rdata;
}

}  // namespace

// Empty parts are dropped, so "a.b." gives the same two labels as "a.b". A label that itself
// contains a dot cannot be made here and has to be added to the list directly.
Name name_of(std::string_view dotted_name) {
  Name n;
  for (auto part : split(dotted_name, '.'))
    if (!part.empty()) n.emplace_back(part);
  return n;
}

std::string dotted(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

// Labels are compared one by one, so {"a.b"} and {"a","b"} differ although dotted prints both
// alike.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  return true;
}

Result<Message> parse(std::string_view packet) {
  Reader r(packet);
  Message m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return fail(kMalformed);
  // Each question takes at least 5 bytes, each record 11: counts that could
  // not fit the packet are refused before anything is reserved.
  if (size_t{qd} * 5 + (size_t{an} + ns + ar) * 11 > packet.size()) return fail(kMalformed);
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.klass)) return fail(kMalformed);
    m.questions.push_back(std::move(q));
  }
  for (auto [count, into] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    for (uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (!read_record(r, rec)) return fail(kMalformed);
      into->push_back(std::move(rec));
    }
  }
  // Bytes left over after the counted records make the whole message malformed.
  if (!r.done()) return fail(kMalformed);
  return m;
}

std::string write(const Message& m) {
  std::string out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authority.size()));
  put16(out, static_cast<uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    out += name_wire(q.name);
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* list : {&m.answers, &m.authority, &m.additional})
    for (const auto& r : *list) put_record(out, r);
  return out;
}

std::string name_wire(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    // The cap at 63 keeps the top two bits of the length byte clear; with them set, a reader would
    // take it for a compression pointer.
    const size_t len = std::min(l.size(), kMaxLabel);
    out += static_cast<char>(len);
    out.append(l, 0, len);
  }
  out += '\0';
  return out;
}

std::string srv_data(uint16_t port, const Name& target) {
  std::string out;
  put16(out, 0);  // priority
  put16(out, 0);  // weight
  put16(out, port);
  out += name_wire(target);
  return out;
}

std::string txt_data(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    const size_t len = std::min<size_t>(s.size(), 255);
    out += static_cast<char>(len);
    out.append(s, 0, len);
  }
  // TXT data must hold at least one string, so an empty list becomes one zero byte, a string of
  // length 0.
  if (out.empty()) out += '\0';
  return out;
}

std::string a_data(uint32_t addr) {
  std::string out;
  // High byte first: 0xC0A80001 becomes C0 A8 00 01.
  put32(out, addr);
  return out;
}

std::string aaaa_data(const std::array<uint8_t, 16>& addr) {
  return {reinterpret_cast<const char*>(addr.data()), addr.size()};
}
std::string nsec_data(const Name& owner, const std::vector<uint16_t>& types) {
  std::string bitmap(32, '\0');
  size_t used = 0;
  for (uint16_t t : types) {
    if (t >= 256) continue;
    // Bits count from the high end of each byte. Type 16 sets 0x80 in byte 2 and type 33 sets 0x40
    // in byte 4, so used ends at 5 and the zero bytes after that are not written.
    bitmap[t / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[t / 8]) | (0x80 >> (t % 8)));
    used = std::max<size_t>(used, t / 8 + 1);
  }
  std::string out = name_wire(owner);
  out += '\0';  // window 0
  out += static_cast<char>(used);
  out.append(bitmap, 0, used);
  return out;
}

std::vector<std::string> txt_strings(std::string_view rdata) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < rdata.size()) {
    const size_t len = static_cast<uint8_t>(rdata[at]);
    // A length that runs past the end discards the strings already read too.
    if (at + 1 + len > rdata.size()) return {};
    out.emplace_back(rdata.substr(at + 1, len));
    at += 1 + len;
  }
  return out;
}

}  // namespace vc::discovery::dns
