#include "catalogue/text_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace vc::catalogue {

// The places of the texts add() stored, hashed and compared by their text
// as the block holds it, so the set keeps 8 bytes a text and no copy of it.
struct TextBlock::Placed {
  Placed(const std::vector<char>* chars, size_t limit) : chars(chars), limit(limit) {}
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;

  std::string_view view(Ref r) const {
    return std::string_view(chars->data(), chars->size()).substr(r.at, r.size);
  }

  struct Hash {
    const Placed* p;
    size_t operator()(Ref r) const { return std::hash<std::string_view>{}(p->view(r)); }
  };
  struct Same {
    const Placed* p;
    bool operator()(Ref a, Ref b) const { return p->view(a) == p->view(b); }
  };

  const std::vector<char>* chars;  // the block's; set again when the block moves
  const size_t limit;
  std::unordered_set<Ref, Hash, Same> refs{0, Hash{this}, Same{this}};
};

TextBlock::TextBlock(size_t limit)
    : placed_(std::make_unique<Placed>(&chars_, std::min(limit, kMaxBytes))) {}

TextBlock::TextBlock(TextBlock&& other) noexcept
    : chars_(std::move(other.chars_)), placed_(std::move(other.placed_)) {
  if (placed_) placed_->chars = &chars_;
}

TextBlock& TextBlock::operator=(TextBlock&& other) noexcept {
  chars_ = std::move(other.chars_);
  placed_ = std::move(other.placed_);
  if (placed_) placed_->chars = &chars_;
  return *this;
}

TextBlock::~TextBlock() = default;

Result<TextBlock::Ref> TextBlock::append(std::string_view text) {
  if (!placed_) return fail(kErrTextBlockShrunk);
  // Compared as room left, so a length near 4 GiB cannot wrap the sum.
  if (text.size() > placed_->limit - chars_.size())
    return fail(Error(kErrTextBlockFull)
                    .with_message(fmt::format(
                        "text block full: {} bytes held, {} more would pass its {} bytes",
                        chars_.size(), text.size(), placed_->limit)));
  const Ref r{.at = static_cast<uint32_t>(chars_.size()),
              .size = static_cast<uint32_t>(text.size())};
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
  chars_.reserve(chars_.size() + std::min(bytes, placed_->limit - chars_.size()));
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

}  // namespace vc::catalogue
