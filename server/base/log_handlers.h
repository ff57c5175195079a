// The process logger's handlers: one line per record on standard output (or
// any writer), as key=value text or as JSON, and the play-log wrapper that
// also hands records to the play-log keeper once that is attached.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/log.h"

namespace vc::log {

enum class Format { Text, JSON };

// "debug", "info", "warn" or "error" in any case, optionally followed by a
// sign and a whole number added to it ("warn+2" is 6). Anything else is info.
int parse_level(std::string_view text);
// Exactly "json" gives JSON; everything else text.
Format parse_format(std::string_view text);

// Writes each record as one line through one write call, so lines from
// different threads never mix. Time is local RFC 3339 with milliseconds and
// offset; the level is upper case; no source position.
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
  std::shared_ptr<io::Writer> out_;  // written under mu_
};

// A logger over a LineHandler on standard output, from the log.level and
// log.format texts. Never fails.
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
