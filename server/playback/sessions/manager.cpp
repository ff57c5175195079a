/*
 * Finds out in background tasks which encoders work, publishes the result to waiting readers and,
 * when no limit was configured, sets the number of conversions from the measured speed. Each
 * detection gets a generation number; starting a new one cancels its predecessor, and results
 * carrying an older number are refused. caps_mu_ guards the capabilities, their ready flag, the
 * generation and the adapter list, while mu_ guards the sessions and the download count. Readers
 * wait for the ready flag up to a deadline and then take a copy of what is current. Shutdown has
 * to stop and join the detections before the members they use go away.
 */
#include "playback/sessions/manager.h"

#include <algorithm>

#include "bgwork/bgwork.h"
#include "hwdevice/caps_file.h"
#include "playback/commands/hardware_probe.h"

namespace vc::playback {
namespace {

hwdevice::Capabilities copy_out(const hwdevice::Capabilities& caps) {
  hwdevice::Capabilities c = caps;  // copies own their lists
  // Readers see -1 as no device at all; log_caps does the reverse and prints a missing device as
  // -1.
  if (c.device && *c.device == -1) c.device.reset();
  return c;
}

}  // namespace

// A limit of 0 or less means automatic: it starts at 8 and then follows the measured speed, while
// a positive limit stays as configured. Members are initialised in the order the class declares
// them, so limit_ must be declared before processes_, and root_dir_, clock_ and log_ before
// storage_. The ready flag starts closed, so readers do not wait before a first detection is
// requested.
Manager::Manager(std::string ffmpeg, std::string transcode_dir, Duration idle_timeout,
                 int64_t limit, log::Logger logger, hwdevice::Capabilities initial,
                 ManagerOptions options)
    : ffmpeg_(std::move(ffmpeg)),
      transcode_dir_(std::move(transcode_dir)),
      idle_timeout_(idle_timeout > Duration{0} ? idle_timeout : std::chrono::seconds(60)),
      root_dir_(transcode_dir_ + "/vellumcast-sessions"),
      auto_limit_(limit <= 0),
      limit_(limit > 0 ? limit : 8),
      log_(std::move(logger)),
      options_(options),
      clock_(options.clock ? *options.clock : system_clock()),
      root_(Context{}),
      processes_(slot_count(limit_.load()), options.slot_wait),
      storage_(std::make_shared<TempStorage>(root_dir_, ResourceLimits{}, *this, clock_, log_)),
      windows_service_(options.windows_service),
      caps_(std::move(initial)),
      caps_ready_(std::make_shared<Ready>(Ready{.closed = true})),
      adapter_scan_(options.adapter_scanner) {
  renditions_ = std::make_unique<RenditionCache>(
      RenditionLimits{.max_flights = limit > 0 ? limit : 8}, clock_);
  // Runs before the download count is set below, which is capped by the resulting limit.
  follow_speed(caps_);
  use_resource_limits(options.resources);
  {
    std::lock_guard lock(mu_);
    // At least one download, but no more than the conversion limit: with a limit of 4, an option
    // of 0 gives 1 and an option of 10 gives 4. The this-> is needed because the parameter hides
    // the method.
    downloads_ = std::min(this->limit(), std::max<int64_t>(options.download_limit, 1));
  }
}

Manager::~Manager() {
  // Detection tasks hold a pointer to this manager, so they are joined before anything they use is
  // closed or destroyed.
  stop_detections();
  renditions_->close();
  join_tasks();
}

// ---- shared renditions ----

Result<std::function<void()>> Manager::lease_rendition(const std::string& session_id) {
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    // An unknown session, a stopping manager and a cancelled session all give the same error.
    if (it == sessions_.end() || root_.context().done() || it->second->cancel_.context().done())
      return fail(kErrSessionStopped);
    // The shared pointer keeps the session alive once mu_ is released.
    s = it->second;
  }
  // The producer lease does the counting and the retiring; a stop between
  // the look-up and the lease is refused there.
  std::shared_ptr<ProducerLease> lease = TRY(lease_producer(s));
  // The returned function owns the lease, and calling it gives the lease back.
  return std::function<void()>([lease] { lease->release(); });
}

void Manager::stop_detections() {
  {
    // NOTE: the manager context is cancelled after caps_mu_ is released:
    // cancelling runs the capability readers' wake-ups, which take it. Once
    // stopping_ is set under the lock no detection can start anew.
    std::lock_guard lock(caps_mu_);
    stopping_ = true;
  }
  root_.cancel();
  // Joined after the cancel, so a running probe is told to end instead of being waited out. New
  // tasks are spawned under caps_mu_ after a look at stopping_, so none can appear behind this
  // join.
  detections_.join();
}

void Manager::follow_speed(const hwdevice::Capabilities& caps) {
  if (!auto_limit_) return;
  // Without a usable measurement the limit falls back to 8, the same as at construction.
  set_limit(measured_conversions(caps).value_or(8));
}

// The caller must hold caps_mu_. Closing twice does nothing the second time.
void Manager::close_ready_locked() {
  if (!caps_ready_->closed) {
    caps_ready_->closed = true;
    caps_cv_.notify_all();
  }
}

void Manager::detect_on_device_in_background(std::string preference, std::optional<int64_t> device,
                                             std::string file) {
  detect_in_background(std::move(preference), device, std::move(file), true);
}

void Manager::set_hardware_preference_in_background(std::string preference,
                                                    std::optional<int64_t> device) {
  // The empty file name leaves caps_file_ as it was, so the new result is still stored there;
  // false skips loading an earlier result.
  detect_in_background(std::move(preference), device, "", false);
}

void Manager::detect_in_background(std::string preference, std::optional<int64_t> device,
                                   std::string file, bool use_file) {
  std::lock_guard lock(caps_mu_);
  if (stopping_ || root_.context().done()) return;
  // Raising the number under the lock makes results of earlier detections stale from here on, even
  // if their tasks are still running.
  uint64_t gen = ++caps_gen_;
  if (caps_cancel_) caps_cancel_->cancel();
  // Readers waiting on the previous detection hold its flag. It must be closed before it is
  // replaced below, or they would sleep until their deadline.
  close_ready_locked();
  caps_ = hwdevice::default_caps(ffmpeg_);
  caps_ready_ = std::make_shared<Ready>();
  if (!file.empty()) caps_file_ = file;
  // A child of the manager's context, so both a newer detection and a shutdown cancel it.
  caps_cancel_ = std::make_unique<CancelSource>(root_.context());
  Context ctx = caps_cancel_->context();
  if (device && *device == -1) device.reset();
  if (adapter_scan_) {
    // The last known adapters stay visible, marked as being checked, until the scan replaces them.
    hwdevice::Inventory inv =
        adapters_ ? adapters_->clone() : hwdevice::Inventory{.supported = true};
    inv.checking = true;
    adapters_ = std::move(inv);
  }
  // The file name and scanner are copied while caps_mu_ is held, so the task does not read those
  // members later without the lock.
  detections_.spawn([this, gen, ctx, preference = std::move(preference), device, use_file,
                     file = caps_file_, scanner = adapter_scan_]() mutable {
    detect_task(gen, ctx, std::move(preference), device, use_file, std::move(file),
                std::move(scanner));
  });
}

// Publishes in stages: a stored result first, then the adapters, then a fresh detection and last a
// speed measurement. Each stage passes its generation along, so a superseded task cannot overwrite
// newer state.
void Manager::detect_task(uint64_t gen, Context ctx, std::string preference,
                          std::optional<int64_t> device, bool use_file, std::string file,
                          hwdevice::Scanner scanner) {
  hwdevice::CapsKey key = hwdevice::caps_key_for_device(ctx, ffmpeg_, preference, device);
  hwdevice::Capabilities previous;
  if (use_file) {
    // A stored result closes the ready flag, so readers need not wait for the full detection. If
    // it was refused as superseded, previous stays empty.
    if (auto stored = hwdevice::load_caps(file, key); stored && set_caps(gen, *stored)) {
      previous = std::move(*stored);
      log_caps("transcoder (from last detection; detecting again)", previous);
    }
  }
  if (scanner) {
    hwdevice::Inventory inv = scanner(ctx);
    if (ctx.done()) {
      (void)set_adapters(gen, hwdevice::Inventory{.supported = true});  // stale ones say nothing
      return;
    }
    inv.checking = false;
    (void)set_adapters(gen, std::move(inv));  // refused only when superseded
  }
  hwdevice::Capabilities detected = detect_on_device(ctx, ffmpeg_, preference, device, log_);
  if (ctx.done()) {
    (void)set_caps(gen, current_caps());  // releases this generation's waiters
    return;
  }
  // Has to come before set_caps and store_caps, because it may add the unreachable encoder to the
  // result.
  note_unreachable(detected, previous);
  // A known processor speed is carried over with its diagnostics. measure_software then finds
  // speed1080 above 0 and skips the measurement.
  if (detected.hwaccel == "software" && previous.hwaccel == "software" && previous.speed1080 > 0) {
    detected.speed1080 = previous.speed1080;
    for (const auto& d : previous.diagnostics)
      if (d.stage == "1080p-pipeline" && d.encoder == "libx264") detected.diagnostics.push_back(d);
  }
  // A superseded task stops here, before it logs or writes the file.
  if (!set_caps(gen, detected)) return;
  log_caps("transcoder", detected);
  hwdevice::store_caps(file, key, detected);
  // The result was already published and stored, so a measurement that fails or is cancelled loses
  // nothing but the speed.
  if (auto measured = measure_software(ctx, detected); measured && set_caps(gen, *measured)) {
    log_.info("transcoder speed on the processor",
              {{"speed_1080p", measured->speed1080}, {"conversions", limit()}});
    hwdevice::store_caps(file, key, *measured);
  }
}

bool Manager::set_caps(uint64_t gen, const hwdevice::Capabilities& caps) {
  {
    std::lock_guard lock(caps_mu_);
    // Compared under the same lock as the write, so no newer detection can start between the two.
    if (gen != caps_gen_) return false;
    caps_ = caps;
    close_ready_locked();
  }
  // Called without caps_mu_, and therefore given the argument instead of reading caps_.
  follow_speed(caps);
  return true;
}

bool Manager::set_adapters(uint64_t gen, hwdevice::Inventory inventory) {
  std::lock_guard lock(caps_mu_);
  if (gen != caps_gen_) return false;
  adapters_ = inventory.clone();
  return true;
}

std::optional<hwdevice::Capabilities> Manager::measure_software(
    const Context& ctx, const hwdevice::Capabilities& caps) {
  // Measuring is pointless when the limit is fixed, when hardware encodes, when libx264 is missing
  // or when the speed is known.
  if (!auto_limit_ || caps.hwaccel != "software" ||
      std::find(caps.encoders.begin(), caps.encoders.end(), "libx264") == caps.encoders.end() ||
      caps.speed1080 > 0)
    return std::nullopt;
  bgwork::Gate gate{.busy = [this] { return running() > 0; }, .run_check = options_.gate_check};
  auto speed = measure_software_speed(ctx, ffmpeg_, log_, probe_runner(ffmpeg_, false), gate);
  if (!speed) return std::nullopt;
  hwdevice::Capabilities out = caps;
  out.diagnostics.insert(out.diagnostics.end(), speed->diagnostics.begin(),
                         speed->diagnostics.end());
  // With no frame rate the diagnostics are still returned, but speed1080 stays 0 and a later
  // detection may measure again.
  if (speed->fps > 0) out.speed1080 = speed->fps;
  return out;
}

void Manager::note_unreachable(hwdevice::Capabilities& detected,
                               const hwdevice::Capabilities& previous) {
  {
    std::lock_guard lock(caps_mu_);
    if (!windows_service_) return;
  }
  if (detected.hwaccel != "software") return;
  // The name of a lost hardware encoder survives repeated detections: the first software result
  // takes it from the previous encoder, later ones from the previous note.
  if (!previous.hwaccel.empty() && previous.hwaccel != "software")
    detected.hardware_unreachable = previous.encoder;
  else if (!previous.hardware_unreachable.empty())
    detected.hardware_unreachable = previous.hardware_unreachable;
  else
    return;
  log_.warn(
      "hardware encoder not reachable from the Windows service; converting uses the processor",
      {{"encoder", detected.hardware_unreachable}});
}

void Manager::log_caps(std::string_view message, const hwdevice::Capabilities& c) const {
  log_.info(message, {{"encoder", c.encoder},
                      {"hevc", c.hevc_encoder},
                      {"hwaccel", c.hwaccel},
                      {"gpu_filters", c.gpu_filters},
                      {"device", c.device.value_or(-1)},
                      {"max_height", c.max_height},
                      {"speed_4k", c.speed4k},
                      {"speed_1080p", c.speed1080},
                      {"tonemap", c.tone_map},
                      {"dovi_tonemap", c.dovi_tone_map},
                      {"libass", c.libass}});
}

hwdevice::Capabilities Manager::capabilities_context(const Context& ctx) {
  // Taking the lock before notifying prevents a lost wake-up: a cancellation cannot slip in
  // between a reader's test of the condition and its sleep.
  auto wake = [this] {
    std::lock_guard lock(caps_mu_);
    caps_cv_.notify_all();
  };
  // Registered before caps_mu_ is taken below, because the callback itself locks it.
  auto on_reader = ctx.on_done(wake);
  auto on_manager = root_.context().on_done(wake);
  bool timed_out = false;
  {
    std::unique_lock lock(caps_mu_);
    // Each reader keeps the flag of the detection it began waiting for, even if caps_ready_ is
    // replaced meanwhile.
    std::shared_ptr<Ready> ready = caps_ready_;
    auto deadline = std::chrono::steady_clock::now() + options_.caps_wait;
    // The wait releases caps_mu_ while it sleeps.
    timed_out = !caps_cv_.wait_until(
        lock, deadline, [&] { return ready->closed || ctx.done() || root_.context().done(); });
  }
  if (timed_out) log_.warn("encoder detection is taking long; using software defaults meanwhile");
  // A timeout or cancellation is not an error here: the reader gets whatever is current, which
  // during a first detection is the defaults.
  return current_caps();
}

hwdevice::Capabilities Manager::capabilities() {
  return capabilities_context(Context{});
}

hwdevice::Capabilities Manager::current_caps() const {
  std::lock_guard lock(caps_mu_);
  return copy_out(caps_);
}

std::optional<hwdevice::Capabilities> Manager::answered_caps() const {
  std::lock_guard lock(caps_mu_);
  // Unlike current_caps, this gives nothing while a detection is unanswered, so defaults are not
  // mistaken for a result.
  if (!caps_ready_->closed) return std::nullopt;
  return copy_out(caps_);
}

std::optional<hwdevice::Inventory> Manager::hardware_adapters() const {
  std::lock_guard lock(caps_mu_);
  if (!adapters_) return std::nullopt;
  return adapters_->clone();
}

}  // namespace vc::playback
