// The process logger's handlers: one line per record on standard output (or
// any writer), as key=value text or as JSON, and the play-log wrapper that
// also hands records to the play-log keeper once that is attached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"

namespace vc::log {

enum class Format { Text, JSON };

// "debug", "info", "warn" or "error" in any case, optionally followed by a
// sign and a whole number added to it ("warn+2" is 6). Anything else is info.
int parse_level(std::string_view text);
// Exactly "json" gives JSON; everything else text.
Format parse_format(std::string_view text);

class BufferedLines;

// The bytes a line is made in. Its appends stay inline (a line is a few
// dozen short pieces, most of them of a length the compiler knows); only
// growing the room is a call.
class LineBytes {
 public:
  LineBytes() = default;
  ~LineBytes() { std::free(data_); }
  LineBytes(const LineBytes&) = delete;
  LineBytes& operator=(const LineBytes&) = delete;
  LineBytes(LineBytes&& other) noexcept { swap(other); }
  LineBytes& operator=(LineBytes&& other) noexcept {
    LineBytes gone;
    gone.swap(other);
    swap(gone);
    return *this;
  }
  void swap(LineBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  LineBytes& operator+=(std::string_view s) {
    std::memcpy(extend(s.size()), s.data(), s.size());
    return *this;
  }
  LineBytes& operator+=(char c) {
    *extend(1) = c;
    return *this;
  }
  // Room for n more bytes at the end, to be filled by the caller.
  char* extend(size_t n) {
    if (capacity_ - size_ < n || !data_) grow(n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  void drop_last(size_t n) { size_ -= n; }
  void clear() { size_ = 0; }
  // Clears and lets go of the room.
  void release() { LineBytes().swap(*this); }

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Writes each record as one line through one write call, so lines from
// different threads never mix. Time is local RFC 3339 with milliseconds and
// offset; the level is upper case; no source position. Over BufferedLines an
// error line is flushed at once: it may be the last thing a failing process
// says.
class LineHandler final : public Handler {
 public:
  LineHandler(Format format, int min_level, std::shared_ptr<io::Writer> out);
  bool enabled(int level) const override { return level >= min_level_; }
  void handle(const Record& record) override;

  // The line a record becomes, with its line feed.
  std::string format(const Record& record) const;

 private:
  Format format_;
  int min_level_;
  std::mutex mu_;
  std::shared_ptr<io::Writer> out_;    // written under mu_
  BufferedLines* buffered_ = nullptr;  // out_ when it holds lines back
};

// Lines gathered and written by a thread of their own at least every 100 ms
// (sooner once a shelf holds 64 KiB), so a request never waits on the output
// or on the other requests writing theirs. Nothing is dropped: past 256 KiB
// waiting on a shelf (4 MiB in all), writers wait for the output instead.
// flush() writes what waits and returns when it is out; the destructor
// flushes.
//
// A caller makes its line on the shelf of the processor it runs on, each
// shelf with a lock of its own, so callers rarely meet on a lock or on a
// line of memory another processor just wrote, and a line's bytes are
// written once, where the writer thread takes them from. Each line is
// stamped with the monotonic clock under its shelf's lock, and the writer
// thread writes the lines in stamp order, so the output is in the one order
// the lines were taken in, as if all shared one buffer: a line written
// after another returned carries a later stamp.
class BufferedLines final : public io::Writer {
 public:
  explicit BufferedLines(std::shared_ptr<io::Writer> out);
  ~BufferedLines() override;
  BufferedLines(const BufferedLines&) = delete;
  BufferedLines& operator=(const BufferedLines&) = delete;

  Status write(std::string_view data) override;
  void flush();
  // Makes one line in place on the caller's shelf: make(out, arg) appends
  // the line's bytes to out, under the shelf's lock, so it must neither log
  // nor wait. A caller that moves to another processor meanwhile still
  // writes on this shelf (any shelf keeps the order).
  using MakeLine = void (*)(LineBytes& out, const void* arg);
  Status write_made(MakeLine make, const void* arg);

 private:
  // A shelf's lock. Its holder makes one line and lets go, and almost
  // always runs alone on the shelf's processor, so a caller that finds it
  // taken spins a little, then yields to the holder. Letting go is a plain
  // store: it does not wait, as a mutex's exchange does, for the line's
  // bytes to reach memory.
  class ShelfLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_ = false;
  };
  // A shelf's text, and the carry's, is its lines one after the other, each
  // after its head: the stamp (monotonic nanoseconds when the line was
  // taken, rising along a shelf) and the line's length.
  static constexpr size_t kHead = sizeof(uint64_t) + sizeof(uint32_t);
  struct alignas(64) Shelf {
    ShelfLock mu;
    LineBytes text;  // guarded by mu
    // The writer thread's alone: the shelf's last text, emptied and kept,
    // so the shelf fills the same two buffers in turn and a line is put on
    // it without an allocation, nor a buffer freed by another thread than
    // the one that grew it.
    LineBytes spare;
  };
  static constexpr size_t kShelves = 16;
  // A line on its way to the output (or into the carry, head and all):
  // where its bytes are until written.
  struct Piece {
    uint64_t at;
    const char* data;
    size_t size;
  };

  static size_t shelf_here();
  void run();
  // Writes every line taken before the drain began; called with lock held,
  // returns with it held.
  void drain(std::unique_lock<std::mutex>& lock);
  // Merges pieces_'s runs into lines_, in stamp order.
  void merge_runs();
  void wake();

  std::shared_ptr<io::Writer> out_;
  std::atomic<bool> stop_ = false;  // changed under mu_
  Shelf shelves_[kShelves];
  std::mutex mu_;                    // taken before a shelf's lock when both are held
  std::condition_variable wake_;     // the writer thread: a shelf past the mark, flush, stop
  std::condition_variable room_;     // callers waiting for room or for a flush
  bool flushing_ = false;            // a flush was asked, guarded by mu_
  uint64_t drained_before_ = 0;      // every line stamped before this is out, guarded by mu_
  std::atomic<bool> woken_ = false;  // past the mark since the last drain began
  // Lines taken from the shelves after the drain that took them began, with
  // their heads, in stamp order: the writer thread's own, written by the
  // next drain.
  LineBytes carry_;
  // The writer thread's own, kept from drain to drain with their room:
  std::vector<Piece> pieces_;            // one drain's lines, a run of each text
  std::vector<size_t> runs_;             // where pieces_'s runs (each in stamp order) begin
  std::vector<std::string_view> lines_;  // pieces_ merged into stamp order
  std::vector<Piece> carried_;           // lines stamped after the drain began, heads and all
  LineBytes carry_spare_;                // the last carry's text, emptied
  std::thread thread_;
};

// Writes out every line the process loggers of new_logger hold back.
void flush_all();

// A logger over a LineHandler on standard output (through BufferedLines),
// from the log.level and log.format texts. Never fails.
Logger new_logger(std::string_view level, std::string_view format);
// The same over another writer (tests, the service log).
Logger new_logger(std::string_view level, std::string_view format, std::shared_ptr<io::Writer> out);

// What the play-log keeper offers the logger. The activity subsystem
// implements it; until its keeper is attached it captures nothing.
class PlayLogKeeper {
 public:
  virtual ~PlayLogKeeper() = default;
  // True once capture has begun.
  virtual bool attached() const = 0;
  // Takes a copy of a record at info or above; must never block the caller.
  virtual void keep(const Record& record) = 0;
};

// Passes records to the base handler as it would alone and copies those at
// info or above to the keeper while it is attached.
class PlayLogHandler final : public Handler {
 public:
  PlayLogHandler(std::shared_ptr<Handler> next, std::shared_ptr<PlayLogKeeper> keeper)
      : next_(std::move(next)), keeper_(std::move(keeper)) {}
  bool enabled(int level) const override;
  void handle(const Record& record) override;
  const std::shared_ptr<PlayLogKeeper>& keeper() const { return keeper_; }

 private:
  std::shared_ptr<Handler> next_;
  std::shared_ptr<PlayLogKeeper> keeper_;  // may be null: no capture
};

// Wraps the logger's handler in the play-log handler with the given keeper,
// installs the result as the process-wide default and returns it.
Logger with_play_log(const Logger& base, std::shared_ptr<PlayLogKeeper> keeper);

}  // namespace vc::log
