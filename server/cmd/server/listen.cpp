/*
 * Opens the port once and, for a service that finds it taken, loops on the port switch: each
 * timeout tries the same port again, and a switch request takes whatever port the system offers.
 * The loop ends with a listener or with the context's error. A moved port is written to the data
 * directory, where saved_service_port reads it back.
 */
#include "cmd/server/listen.h"

#include <cerrno>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "config/data_layout.h"
#include "platform/ports.h"

namespace vc::cmd {
namespace {

Result<http::Listener> attempt(std::string_view host, uint16_t port, const ListenOptions& opts) {
  auto l = TRY(http::Listener::open(host, port));
  // The check comes after the open, since opening can succeed while another program listens too.
  // The new listener is closed before the error goes back, so that a waiting service does not hold
  // the port between tries.
  if (opts.service) {
    auto held = opts.held_by_other ? opts.held_by_other : platform::port_held_by_other;
    if (held(port)) {
      l.close();
      return fail(Error(kHeldByOther).wrap("listen tcp " + http::join_host_port(host, port)));
    }
  }
  return l;
}

}  // namespace

bool in_use(const Error& err) {
  // 10048 and 10013 are the other system's in-use and access codes.
  const int e = err.sys_errno();
  return err.is(kHeldByOther) || e == EADDRINUSE || e == 10048 || e == 10013;
}

Result<http::Listener> listen(const Context& ctx, std::string_view host, uint16_t port,
                              const std::string& data_dir, const log::Logger& log,
                              const ListenOptions& opts) {
  auto first = attempt(host, port, opts);
  if (first) return first;
  if (!opts.service || !in_use(first.error())) return first;
  log.warn("port in use by another app; waiting for it", {{"port", port}, {"err", first.error()}});
  PortSwitch idle;  // no switch requests without a queue
  PortSwitch& sw = opts.port_switch ? *opts.port_switch : idle;
  while (true) {
    switch (sw.wait_for(ctx, opts.retry)) {
      case PortSwitch::Wake::Done:
        return fail(*ctx.err());
      case PortSwitch::Wake::Timeout: {
        auto again = attempt(host, port, opts);
        // Any failure here, even of another kind than the first, leads back to the wait.
        if (again) {
          log.info("port free again", {{"port", port}});
          return again;
        }
        break;
      }
      case PortSwitch::Wake::Switch: {
        // Port 0 lets the system choose; the real number is read from the listener below.
        auto any = http::Listener::open(host, 0);
        if (!any) {
          log.warn("no other port free", {{"err", any.error()}});
          break;
        }
        const uint16_t moved = any->port();
        auto st = io::write_file_atomic(config::DataLayout(data_dir).service_port(),
                                        std::to_string(moved) + "\n", 0600);
        if (!st)
          log.warn("could not save the new port; it holds until the service restarts",
                   {{"port", moved}, {"err", st.error()}});
        log.info("listening on another port", {{"port", moved}, {"was", port}});
        return any;
      }
    }
  }
}

std::optional<uint16_t> saved_service_port(const std::string& data_dir) {
  auto text = io::read_file(config::DataLayout(data_dir).service_port());
  if (!text) return std::nullopt;
  auto n = parse_int(trim(*text));
  // Checked before the cast, which would turn 65537 into 1.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

}  // namespace vc::cmd
