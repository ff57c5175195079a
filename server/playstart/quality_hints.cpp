/*
 * Lets callers check a quality switch and ask for an automatic quality hint through the
 * QualityHints interface, backed by an activity tracker. Both calls go straight to the tracker
 * with their arguments unchanged, and its hint is copied field by field into the interface's own
 * record.
 */
#include "activity/tracker.h"
#include "playstart/services.h"

namespace vc::playstart {

namespace {

class TrackerHints final : public QualityHints {
 public:
  explicit TrackerHints(activity::Tracker& t) : t_(t) {}
  bool validate_switch(const std::string& play_id, int64_t user_id, int64_t file_id,
                       uint64_t generation) override {
    return t_.validate_switch(play_id, user_id, file_id, generation);
  }
  Hint auto_hint(const std::string& play_id, int64_t user_id, int64_t file_id,
                 std::string_view device_key, uint64_t generation,
                 std::string_view address) override {
    const activity::AutoHint h =
        t_.auto_hint(play_id, user_id, file_id, device_key, generation, address);
    return Hint{
        .step = h.step, .reason = h.reason, .estimate_bps = h.estimate, .proven_bps = h.proven};
  }

 private:
  activity::Tracker& t_;
};

}  // namespace

// The returned object holds a reference to the tracker, not a share of it, so the tracker must
// outlive every copy of the pointer.
std::shared_ptr<QualityHints> tracker_hints(activity::Tracker& tracker) {
  return std::make_shared<TrackerHints>(tracker);
}

}  // namespace vc::playstart
