// A bit reader over the payload of an H.264 NAL unit (what follows its
// header byte), its emulation-prevention bytes taken out: fixed-width and
// Exp-Golomb fields, read in order. A read past the end yields 0 and marks
// the reader failed, so a parse checks ok() once after its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vc::playback {

class RbspBits {
 public:
  explicit RbspBits(std::string_view payload) {
    int zeros = 0;
    for (char ch : payload) {
      auto b = static_cast<uint8_t>(ch);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(static_cast<char>(b));
    }
  }
  bool ok() const { return ok_; }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int lead = 0;
    while (ok_ && bit() == 0) {
      if (++lead > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return static_cast<uint32_t>((uint64_t{1} << lead) - 1 + u(lead));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    auto b = static_cast<uint8_t>(rbsp_[pos_ / 8]);
    uint32_t v = (b >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  std::string rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vc::playback
