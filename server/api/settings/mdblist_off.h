// The MDBList key of a server without the MDBList client, as Settings
// answers it.
#pragma once

#include "mdblist/client.h"

namespace vc::api {

// No key shown, and a change answers 503 "lists are not available".
class MdblistOff final : public mdblist::KeySetting {
 public:
  Status usable() const override;
  std::string key() const override { return {}; }
  bool refused() const override { return false; }
  Status verify(const Context& ctx, std::string_view key) override;
  void set_key(std::string_view) override {}
};

}  // namespace vc::api
