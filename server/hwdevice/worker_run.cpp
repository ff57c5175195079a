// Running the inventory worker: the server's own program, started through
// the process runner so it is bound to the scan's context and dies with us.
#include "ffexec/ffexec.h"
#include "hwdevice/inventory.h"

namespace vc::hwdevice {
namespace {

// Refuses any write that would take it past the worker output limit.
class LimitedOutput final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    if (buf_.size() + data.size() > kMaxWorkerOutput) {
      overflowed_ = true;
      return fail(overflow_error());
    }
    buf_.append(data);
    return ok();
  }
  std::string take() { return std::move(buf_); }
  bool overflowed() const { return overflowed_; }
  static Error overflow_error() {
    return Error(ErrorKind::TooLarge, "adapter worker output exceeded its limit");
  }

 private:
  std::string buf_;
  bool overflowed_ = false;
};

}  // namespace

Scanner new_scanner(std::string executable) {
  return scanner_with_run([exe = std::move(executable)](
                              const Context& ctx, std::string_view ns) -> Result<std::string> {
    if (exe.empty()) return fail(ErrorKind::Unavailable, "server executable is unavailable");
    LimitedOutput out;
    auto cmd = ffexec::command(ctx, exe, {"gpu-adapters", "--native", std::string(ns)});
    cmd->Stdout = &out;
    auto st = cmd->run();
    // A refused write closes the pipe, so the worker may die of it before
    // the refusal is reported; the limit is the cause either way.
    if (out.overflowed()) return fail(LimitedOutput::overflow_error());
    if (!st) return fail(std::move(st).error());
    return out.take();
  });
}

}  // namespace vc::hwdevice
