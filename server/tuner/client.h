// The only code that talks to the household's network tuners. A client is
// one tuner address (a host name or a private IP literal, port 80); it
// reads the tuner's description (discover.json) and channel lineup
// (lineup.json) and opens a channel's MPEG-TS stream on port 5004.
//
// Everything it reaches must be a device on the home network: connections
// go only to private addresses on ports 80 and 5004 (a name is resolved and
// every address checked before any is dialled), redirects are never
// followed, no proxy is used, and every address a tuner hands back must
// point at the same device. A tuner answer that does not fit is one of the
// refusals of tuner/errors.h.
//
//   auto c = TRY(tuner::Client::New("192.168.1.20"));
//   tuner::Device d = TRY(c.discover(ctx));
//   std::vector<tuner::Channel> lineup = TRY(c.lineup(ctx));
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "httpx/httpx.h"
#include "tuner/errors.h"
#include "tuner/secret.h"

namespace vc::tuner {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// What discover.json says about a tuner.
struct Device {
  std::string id;  // the device ID in upper case
  std::string name;
  std::string model;
  std::string firmware;
  int64_t tuners = 0;  // 1 to 32
  friend bool operator==(const Device&, const Device&) = default;
};
BOOST_DESCRIBE_STRUCT(Device, (), (id, name, model, firmware, tuners))

// One checked lineup entry.
struct Channel {
  std::string key;     // the guide number, the key the channel is stored under
  std::string number;  // the guide number again
  std::string name;    // the GuideName exactly as sent
  std::string path;    // "/auto/v" + the guide number
  bool copy_protected = false;
  friend bool operator==(const Channel&, const Channel&) = default;
};

// Whether an address may be a tuner: private (10/8, 172.16/12, 192.168/16,
// fc00::/7, an IPv4-mapped address read as IPv4), neither loopback nor
// link-local. False for text that is no IP literal.
bool device_address(std::string_view ip);

// How clients reach tuners: the HTTP client with the dial rule, and the
// look-up of a tuner's host name for the same-device checks.
struct Transport {
  std::shared_ptr<httpx::Client> http;
  httpx::Resolver lookup;  // every address of a name, IPv4 and IPv6
};

struct TransportOptions {
  // Resolves names for the dial and the same-device checks; absent: the
  // system resolver.
  httpx::Resolver resolve;
  // Where allowed connections are really made (tuner/connect_to.h); absent:
  // where they were asked to go.
  httpx::ConnectTo connect_to;
};

// A transport with the dial rule: ports 80 and 5004 only, a name's every
// address checked before any is dialled (5 s each, in the resolver's
// order), headers within 15 s and at most 16,384 bytes, at most 2 idle
// connections per host kept 30 s (8 in all), no proxy, no redirects.
std::shared_ptr<const Transport> make_transport(TransportOptions options = {});
// The one transport of every client made without one.
std::shared_ptr<const Transport> package_transport();
// Installs the transport that clients made without one use from now on
// (serve's start-up redirect); call once, before any client is made.
void set_package_transport(std::shared_ptr<const Transport> transport);

// Every address the system resolver gives for host, within timeout.
Result<std::vector<std::string>> system_lookup(const Context& ctx, const std::string& host,
                                               Duration timeout);

class Client {
 public:
  // Checks and normalises a tuner address; every refusal is kErrAddress.
  static Result<Client> New(std::string_view address,
                            std::shared_ptr<const Transport> transport = nullptr);

  // "http://" + the lower-cased host, with ":80" only when it was written:
  // the text stored as a tuner's address.
  const std::string& address() const { return base_; }

  // The tuner's description (within 10 s): kErrNoResponse without an
  // exchange, kErrUnsupported for an answer that does not fit.
  Result<Device> discover(const Context& ctx) const;
  // The description with the tuner's DeviceAuth (empty when missing or
  // malformed).
  Result<std::pair<Device, Secret>> guide_auth(const Context& ctx) const;
  // The lineup in the tuner's order (within 10 s); every failure is
  // kErrLineup, never a partial lineup.
  Result<std::vector<Channel>> lineup(const Context& ctx) const;
  // A channel's stream, unread: it lasts until it is destroyed or ctx ends.
  // A bad path is kErrLineup before any request; a refusal is one of the
  // stream errors.
  Result<std::unique_ptr<io::Reader>> open(const Context& ctx, std::string_view path) const;

 private:
  Client() = default;
  Result<std::string> get_json_text(const Context& ctx, std::string_view path) const;
  Result<std::pair<Device, Secret>> describe(const Context& ctx) const;

  std::string base_;
  std::string host_;  // lower case, IPv6 without brackets
  std::shared_ptr<const Transport> transport_;
};

}  // namespace vc::tuner
