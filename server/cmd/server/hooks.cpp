/*
 * Answers start-up questions from plain inputs: host text is parsed without a name lookup, and the
 * backup count is read afresh at each call.
 */
#include "cmd/server/hooks.h"

#include <arpa/inet.h>

#include <string>

#include "base/text.h"
#include "settings/store.h"

namespace vc::cmd {

bool loopback_only(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback written in its IPv6 form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool exit_on_stdin_eof(const config::Env& env) {
  auto v = env("VELLUMCAST_EXIT_ON_STDIN_EOF");
  return v && *v == "1";
}

backup::KeepFunc backup_keep_count(const settings::Store& store) {
  // Holds the store by reference, so the store must outlive this function. A failed read counts as
  // 7.
  return [&store]() -> Result<int64_t> {
    auto v = store.get(Context{}, "backup.keep", "7");
    std::string text = v ? *v : "7";
    auto n = parse_int(text);
    if (!n) return fail(Error::invalid("backup.keep " + quote(text) + " is not a whole number"));
    return *n;
  };
}

}  // namespace vc::cmd
