// The DNS wire format as the responder needs it: names read with every
// bound a packet from anyone on the link may try to break (label and name
// lengths, compression pointers only backwards, a bounded number of jumps),
// questions and resource records, and messages written back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::discovery::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeNsec = 47;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kUnicastBit = 0x8000;     // in a question's class: QU
inline constexpr uint16_t kCacheFlushBit = 0x8000;  // in a record's class
inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxLabel = 63;

// Names are lists of labels, compared without ASCII case.
using Name = std::vector<std::string>;
Name name_of(std::string_view dotted);  // "a.b.local" → {"a","b","local"}
std::string dotted(const Name& n);
bool same_name(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the QU bit
  bool unicast() const { return (klass & kUnicastBit) != 0; }
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // with the cache-flush bit for unique records
  uint32_t ttl = 0;
  std::string rdata;  // already in wire form (names in it uncompressed)
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
  bool response() const { return (flags & 0x8000) != 0; }
};

// Reads a whole message; any fault of shape is an error and the packet is
// dropped. Record data is kept raw (names inside it are not followed).
Result<Message> parse(std::string_view packet);
// Writes a message, names uncompressed.
std::string write(const Message& m);

// Record data builders.
std::string name_wire(const Name& n);
std::string srv_data(uint16_t port, const Name& target);
std::string txt_data(const std::vector<std::string>& strings);
std::string a_data(uint32_t addr_host_order);
std::string aaaa_data(const std::array<uint8_t, 16>& addr);
// NSEC naming itself with the given types present (types below 256).
std::string nsec_data(const Name& owner, const std::vector<uint16_t>& types);
// The strings of a TXT record's data; empty on a malformed one.
std::vector<std::string> txt_strings(std::string_view rdata);

}  // namespace vc::discovery::dns
