#include "shares/share_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "parser/unicode.h"
#include "platform/share_access.h"

namespace vc::shares {
namespace {

// The share record an error carries.
struct ShareFailure final : ErrorDetail {
  explicit ShareFailure(ShareError e) : share(std::move(e)) {}
  ShareError share;
};

// ERROR_ACCESS_DENIED, ERROR_NETWORK_ACCESS_DENIED, ERROR_INVALID_PASSWORD,
// ERROR_NOT_AUTHENTICATED, the logon failures and account states.
constexpr std::array<uint32_t, 11> kAccessCodes{5,    65,   86,   1244, 1326, 1327,
                                                1328, 1330, 1331, 1907, 1909};
// ERROR_REM_NOT_LIST, ERROR_BAD_NETPATH, ERROR_UNEXP_NET_ERR,
// ERROR_NETNAME_DELETED, ERROR_SEM_TIMEOUT, ERROR_CONNECTION_UNAVAIL,
// ERROR_NO_NET_OR_BAD_PATH, ERROR_NO_NETWORK, ERROR_NETWORK_UNREACHABLE,
// ERROR_HOST_UNREACHABLE.
constexpr std::array<uint32_t, 10> kOfflineCodes{51, 53, 59, 64, 121, 1201, 1203, 1222, 1231, 1232};
constexpr uint32_t kBadNetName = 67;
constexpr uint32_t kCredentialConflict = 1219;

bool among(const auto& codes, uint32_t c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

bool access_denied(const Error& e) {
  return e.is(ErrorKind::PermissionDenied) || e.sys_errno() == EACCES || e.sys_errno() == EPERM;
}

}  // namespace

std::string ShareError::text() const {
  if (kind == kSignIn) return host + " didn't let the server in";
  if (kind == kRefused) return host + " refused " + user + "'s password";
  if (kind == kOffline) return host + " didn't answer";
  if (kind == kNoShare) return host + " has no share named " + share;
  if (kind == kConflict) return "Windows is already signed in to " + host + " as another user";
  if (err) return host + ": " + err->message();
  return host + " couldn't be reached";
}

Error to_error(ShareError e) {
  std::string text = e.text();
  return Error(ErrorKind::Unavailable, std::move(text))
      .with_detail(std::make_shared<ShareFailure>(std::move(e)));
}

const ShareError* share_error(const Error& e) {
  const auto* f = e.as<ShareFailure>();
  return f ? &f->share : nullptr;
}

std::optional<ShareName> split(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (!p.starts_with("\\\\") || p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\"))
    return std::nullopt;
  std::string_view rest = std::string_view(p).substr(2);
  const auto first = rest.find('\\');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, first);
  std::string_view after = rest.substr(first + 1);
  std::string_view share = after.substr(0, after.find('\\'));
  if (host.empty() || share.empty()) return std::nullopt;
  return ShareName{std::string(host), std::string(share)};
}

std::string host_key(std::string_view host) {
  return parser::unicode::lower(host);
}

std::string share_key(std::string_view host, std::string_view share) {
  return parser::unicode::lower("\\\\" + std::string(host) + "\\" + std::string(share));
}

std::optional<uint32_t> failure_code(const Error& failure) {
  if (auto c = platform::windows_code(failure)) return c;
  if (const auto* s = share_error(failure); s && s->err) return failure_code(*s->err);
  if (access_denied(failure)) return platform::kWinAccessDenied;
  return std::nullopt;
}

std::string kind_of(const Error& failure, bool signed_in) {
  const auto code = failure_code(failure);
  if (!code) return std::string(kOther);
  if (among(kAccessCodes, *code)) return std::string(signed_in ? kRefused : kSignIn);
  if (among(kOfflineCodes, *code)) return std::string(kOffline);
  if (*code == kBadNetName) return std::string(kNoShare);
  if (*code == kCredentialConflict) return std::string(kConflict);
  return std::string(kOther);
}

bool offline(const Error& failure) {
  // Only a code the failure itself carries: an access-denied failure
  // without one is never "offline".
  auto code = platform::windows_code(failure);
  if (!code)
    if (const auto* s = share_error(failure); s && s->err) code = platform::windows_code(*s->err);
  return code && among(kOfflineCodes, *code);
}

std::string drive_letter(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return "";
  const char c = path[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "";
  return std::string(1, static_cast<char>(c & ~0x20)) + ":";
}

}  // namespace vc::shares
