/*
 * Refuses each whole-library scan at once, whatever library id it is given.
 */
#include "api/library/scanner_off.h"

#include "api/frame/problem.h"

namespace vc::api {

Status ScannerOff::scan_whole(int64_t) {
  return fail(unavailable("scanner not running"));
}

}  // namespace vc::api
