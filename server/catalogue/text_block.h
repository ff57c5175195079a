// Texts kept in one block of characters per build, each entry holding only
// its place in it (4 bytes instead of a string's 32 and its own
// allocation), so a kept catalogue value holds no heap string per title.
// Each text's length is written in the block just before it, in one byte
// for a text under 128 bytes.
//
// Built once: add the texts, then shrink. While it is being built a text
// added through add() is stored once however often it is added; a shrunk
// block only reads, and adding to it is refused.
//
//   TextBlock texts;
//   const TextBlock::Ref title = TRY(texts.add(row.title));
//   texts.shrink();
//   std::string_view shown = texts.view(title);
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vc::catalogue {

// The texts would pass the most a place in the block reaches.
inline const Sentinel kErrTextBlockFull{ErrorKind::Internal, "text block full"};
// A text added to a block after it was shrunk (or moved from).
inline const Sentinel kErrTextBlockShrunk{ErrorKind::Internal, "text block already shrunk"};

class TextBlock {
 public:
  // A text's place in the block: where its length is written. The empty
  // text is {}: the block's first byte, a length of 0, which every block
  // holds.
  struct Ref {
    uint32_t at = 0;
  };
  // The most bytes a block holds, lengths included: every place fits a Ref.
  static constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max();

  // limit: the most bytes it may hold, at most kMaxBytes (less only to try
  // the refusal without filling 4 GiB).
  explicit TextBlock(size_t limit = kMaxBytes);
  TextBlock(TextBlock&& other) noexcept;
  TextBlock& operator=(TextBlock&& other) noexcept;
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  ~TextBlock();

  // The text's place, stored once: a text equal to one added through add()
  // before gets that one's place. Refused when the block has no room left
  // for the text, or is shrunk.
  Result<Ref> add(std::string_view text);
  // The text's place, appended without looking for an equal one: for texts
  // nearly always their entry's own (titles, paths), where the look-up
  // would only slow the build. add() does not find them later.
  Result<Ref> add_own(std::string_view text);
  // Room for this many bytes more, so adding them does not move the block.
  void reserve(size_t bytes);
  // Ends the build: frees what add() looks texts up in and trims the block
  // to its texts.
  void shrink();

  std::string_view view(Ref r) const {
    const auto* p = reinterpret_cast<const unsigned char*>(chars_.data()) + r.at;
    if (*p < 0x80) return {reinterpret_cast<const char*>(p) + 1, *p};
    return long_view(r);
  }
  // Bytes held: the texts with their lengths, and the empty text's byte.
  size_t size() const { return chars_.size(); }
  // Bytes held beyond the object itself, for the operator's sizing.
  size_t bytes() const;

 private:
  struct Placed;
  Result<Ref> append(std::string_view text);
  // A text of 128 bytes or more, whose length takes more than one byte.
  std::string_view long_view(Ref r) const;

  // A vector rather than a string: 8 bytes smaller, and no short-string
  // buffer that a block of texts never fits in.
  std::vector<char> chars_;
  // What add() finds texts by; null once shrunk.
  std::unique_ptr<Placed> placed_;
};

// Texts by position, kept in one block: a list of one text a card (its
// sort key, its title folded) at 4 bytes a text and its bytes, where a
// vector of strings takes 32 and an allocation for each longer than 15.
// A text past the block's reach is kept on its own, so every text comes
// back whatever the list holds.
class TextList {
 public:
  // limit: as a TextBlock's.
  explicit TextList(size_t limit = TextBlock::kMaxBytes) : block_(limit) {}
  // Room for this many texts of about this many bytes in all.
  void reserve(size_t texts, size_t bytes) {
    refs_.reserve(texts);
    block_.reserve(bytes);
  }
  void push_back(std::string_view text);
  // Trims the list to its texts; it only reads from then on.
  void shrink();
  std::string_view operator[](size_t at) const {
    const TextBlock::Ref r = refs_[at];
    if (r.at == kPast) [[unlikely]]
      return past_.at(at);
    return block_.view(r);
  }
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  bool operator==(const TextList& other) const;
  // Bytes held beyond the object itself.
  size_t bytes() const;

 private:
  // No text starts at the last place a block reaches: its length alone
  // fills it.
  static constexpr uint32_t kPast = std::numeric_limits<uint32_t>::max();
  TextBlock block_;
  std::vector<TextBlock::Ref> refs_;
  std::unordered_map<size_t, std::string> past_;  // by position
};

}  // namespace vc::catalogue
