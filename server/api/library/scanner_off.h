// The scanner of a server that runs none, as the library routes answer it.
#pragma once

#include "scanner/scanner.h"

namespace vc::api {

// A scan asked for answers 503 "scanner not running".
class ScannerOff final : public scanner::ScanRequests {
 public:
  Status scan_whole(int64_t library_id) override;
};

}  // namespace vc::api
