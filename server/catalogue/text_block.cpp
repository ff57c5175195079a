#include "catalogue/text_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace vc::catalogue {

namespace {

// A length as it is written before its text: seven bits a byte, low bits
// first, the top bit set on every byte but the last.
size_t put_length(char* out, size_t n) {
  size_t i = 0;
  while (n >= 0x80) {
    out[i++] = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  out[i++] = static_cast<char>(n);
  return i;
}

}  // namespace

// The places of the texts add() stored, hashed and compared by their text
// as the block holds it, so the set keeps 4 bytes a text and no copy of it.
struct TextBlock::Placed {
  Placed(const TextBlock* block, size_t limit) : block(block), limit(limit) {}
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;

  struct Hash {
    const Placed* p;
    size_t operator()(Ref r) const { return std::hash<std::string_view>{}(p->block->view(r)); }
  };
  struct Same {
    const Placed* p;
    bool operator()(Ref a, Ref b) const { return p->block->view(a) == p->block->view(b); }
  };

  const TextBlock* block;  // set again when the block moves
  const size_t limit;
  std::unordered_set<Ref, Hash, Same> refs{0, Hash{this}, Same{this}};
};

TextBlock::TextBlock(size_t limit)
    : chars_(1, '\0'), placed_(std::make_unique<Placed>(this, std::min(limit, kMaxBytes))) {}

std::string_view TextBlock::long_view(Ref r) const {
  const auto* p = reinterpret_cast<const unsigned char*>(chars_.data()) + r.at;
  size_t n = 0;
  int shift = 0;
  do {
    n |= static_cast<size_t>(*p & 0x7F) << shift;
    shift += 7;
  } while (*p++ & 0x80);
  return {reinterpret_cast<const char*>(p), n};
}

TextBlock::TextBlock(TextBlock&& other) noexcept
    : chars_(std::move(other.chars_)), placed_(std::move(other.placed_)) {
  if (placed_) placed_->block = this;
}

TextBlock& TextBlock::operator=(TextBlock&& other) noexcept {
  chars_ = std::move(other.chars_);
  placed_ = std::move(other.placed_);
  if (placed_) placed_->block = this;
  return *this;
}

TextBlock::~TextBlock() = default;

Result<TextBlock::Ref> TextBlock::append(std::string_view text) {
  if (!placed_) return fail(kErrTextBlockShrunk);
  char length[10];
  const size_t length_bytes = put_length(length, text.size());
  // Compared as room left, so a length near 4 GiB cannot wrap the sum.
  const size_t room = placed_->limit > chars_.size() ? placed_->limit - chars_.size() : 0;
  if (text.size() > room || length_bytes > room - text.size())
    return fail(Error(kErrTextBlockFull)
                    .with_message(fmt::format(
                        "text block full: {} bytes held, {} more would pass its {} bytes",
                        chars_.size(), length_bytes + text.size(), placed_->limit)));
  const Ref r{.at = static_cast<uint32_t>(chars_.size())};
  chars_.insert(chars_.end(), length, length + length_bytes);
  chars_.insert(chars_.end(), text.begin(), text.end());
  return r;
}

Result<TextBlock::Ref> TextBlock::add(std::string_view text) {
  if (!placed_) return fail(kErrTextBlockShrunk);
  if (text.empty()) return Ref{};
  // Appended first and taken back off when it was there: one hash a text,
  // and the set looks texts up only as places in the block.
  const Ref r = TRY(append(text));
  const auto [it, fresh] = placed_->refs.insert(r);
  if (!fresh) chars_.resize(r.at);
  return *it;
}

Result<TextBlock::Ref> TextBlock::add_own(std::string_view text) {
  if (!placed_) return fail(kErrTextBlockShrunk);
  if (text.empty()) return Ref{};
  return append(text);
}

void TextBlock::reserve(size_t bytes) {
  if (!placed_) return;
  const size_t room = placed_->limit > chars_.size() ? placed_->limit - chars_.size() : 0;
  chars_.reserve(chars_.size() + std::min(bytes, room));
}

void TextBlock::shrink() {
  placed_.reset();
  chars_.shrink_to_fit();
}

size_t TextBlock::bytes() const {
  size_t n = chars_.capacity();
  // While building: the set's buckets and nodes (a Ref, its hash, a link).
  if (placed_)
    n += sizeof(Placed) + placed_->refs.bucket_count() * sizeof(void*) +
         placed_->refs.size() * (sizeof(Ref) + 2 * sizeof(void*));
  return n;
}

void TextList::push_back(std::string_view text) {
  if (auto r = block_.add_own(text)) {
    refs_.push_back(*r);
    return;
  }
  past_.emplace(refs_.size(), std::string(text));
  refs_.push_back({.at = kPast});
}

void TextList::shrink() {
  block_.shrink();
  refs_.shrink_to_fit();
}

bool TextList::operator==(const TextList& other) const {
  if (size() != other.size()) return false;
  for (size_t at = 0; at < size(); ++at)
    if ((*this)[at] != other[at]) return false;
  return true;
}

size_t TextList::bytes() const {
  size_t n = block_.bytes() + refs_.capacity() * sizeof(TextBlock::Ref);
  for (const auto& [at, text] : past_)
    n += sizeof(std::pair<const size_t, std::string>) + text.capacity();
  return n;
}

}  // namespace vc::catalogue
