#include "http/splice_pipes.h"

#include <fcntl.h>
#include <unistd.h>

namespace vc::http {

std::optional<SplicePipe> SplicePipes::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      SplicePipe p = std::move(idle_.back());
      idle_.pop_back();
      return p;
    }
    if (live_ >= kMaxLive) return std::nullopt;
    ++live_;  // held while the pipe is made, so the limit holds
  }
  int fds[2];
  std::optional<SplicePipe> made;
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    SplicePipe p{io::Fd(fds[0]), io::Fd(fds[1]), 0};
    (void)::fcntl(p.write.get(), F_SETPIPE_SZ, kBytes);  // the default size serves too
    if (::fcntl(p.write.get(), F_GETPIPE_SZ) >= kMinBytes) made = std::move(p);
  }
  if (!made) {
    std::lock_guard lock(mu_);
    --live_;
  }
  return made;
}

void SplicePipes::give_back(SplicePipe p) {
  std::lock_guard lock(mu_);
  if (p.held != 0 || !p.read || !p.write) {
    --live_;
    return;  // closed as p goes
  }
  idle_.push_back(std::move(p));
}

}  // namespace vc::http
