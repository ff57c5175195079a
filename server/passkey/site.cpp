/*
 * Turns an Origin or Host value into the name and origin that passkeys are bound to.
 * site_from_origin parses the URL, refuses parts an origin cannot have, reduces the host with
 * host_name, and then applies the stricter valid_domain and the scheme rule. host_name alone only
 * rules out addresses and a few characters, so its result is not yet a checked domain.
 */
#include "passkey/site.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace vc::passkey {
namespace {

bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A number as the URL standard's host parser would read the last label:
// decimal, or with a 0x, 0o or 0b prefix.
bool numeric_label(std::string_view s) {
  if (all_digits(s)) return true;
  if (s.size() >= 2 && s[0] == '0') {
    std::string_view rest = s.substr(2);
    switch (s[1]) {
      case 'x':
        return rest.empty() || is_hex(rest);
      case 'o':
      case 'b':
        return rest.empty() || all_digits(rest);
      default:
        return false;
    }
  }
  return false;
}

// Walks the labels between dots: at most 253 bytes in total, 1 to 63 per label, with no hyphen at
// either end. An empty label, as in "a..b", fails.
bool valid_domain(std::string_view id) {
  if (id.size() > 253) return false;
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  size_t labels = 0;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = id.find('.', start);
    std::string_view label =
        id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f || kForbidden.find(c) != std::string_view::npos) return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A URL parser treats a host whose last label is a number as an IPv4 address, so "example.0x1f"
  // cannot be a name.
  if (numeric_label(last)) return false;
  return labels > 1 || id == "localhost";
}

}  // namespace

std::string host_name(std::string_view host) {
  std::string h = to_lower_ascii(trim(host));
  // A text ending in "]" is a bracketed address without a port, and its last colon belongs to the
  // address. "[::1]:80" loses ":80" here, then its brackets, and "::1" is refused as an address.
  if (h.find(':') != std::string::npos && !h.ends_with(']')) h.erase(h.rfind(':'));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (h.ends_with('.')) h.pop_back();
  if (h.empty() || h.find_first_of("/ @") != std::string::npos || is_ip_address(h)) return {};
  return h;
}

Result<Site> site_from_origin(std::string_view origin) {
  auto parsed = boost::urls::parse_absolute_uri(trim(origin));
  if (!parsed) return fail(kNeedHttps);
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_query() ||
      u.has_fragment())
    return fail(kNeedHttps);
  if (std::string_view path = u.encoded_path(); !path.empty() && path != "/")
    return fail(kNeedHttps);
  std::string host_port(u.encoded_host_and_port());
  std::string id = host_name(host_port);
  if (id.empty() || !valid_domain(id)) return fail(kNeedHttps);
  std::string scheme = to_lower_ascii(u.scheme());
  // Rebuilt from scheme and host, so a final "/" disappears while the port stays.
  Site site{.id = id, .origin = scheme + "://" + to_lower_ascii(host_port)};
  if (scheme == "https") return site;
  if (scheme == "http" && site.localhost()) return site;
  return fail(kNeedHttps);
}

}  // namespace vc::passkey
