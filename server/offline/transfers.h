// The offline downloads devices are fetching right now, in memory only: who
// fetches which download from where, the bytes sent since the transfer
// began, the bit rate over the last 30 seconds and how far the device has
// got. An entry that hears nothing for more than a minute goes by itself.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace vc::offline {

// What a transfer is about; each report replaces the one stored before.
struct Info {
  std::string record;  // the download's public id, the registry's key
  int64_t user_id = 0;
  std::string user_name;
  std::string device_name;
  int64_t file_id = 0;
  std::string item;  // the record's item snapshot, JSON text
  std::string quality;
  std::string mode;
  std::string network;  // "local", "tailnet" or "remote"
  std::string ip;       // empty when unknown
  std::string session_id;
  std::string encoder;
  int64_t size_bytes = 0;
  bool estimated = false;
};

struct Transfer {
  Info info;
  Time started_at;
  Time last_seen_at;
  int64_t bytes_sent = 0;
  int64_t bandwidth = 0;  // bits per second, filled in by list
  double progress = 0;    // 0 to 1
};

inline constexpr int kBandwidthSlots = 30;
inline constexpr Duration kTransferIdle = std::chrono::seconds(60);

class Transfers {
 public:
  explicit Transfers(Clock& clock) : clock_(clock) {}

  // n more bytes of the download went out and the device has now fetched
  // that fraction of it (a negative fraction says nothing of progress).
  void add(int64_t n, double progress, const Info& info);
  void forget(const std::string& record);
  // The live entries with their bit rates, oldest start first: everyone's
  // for user 0, else that person's.
  std::vector<Transfer> list(int64_t user_id);

 private:
  struct Entry {
    Transfer t;
    std::array<int64_t, kBandwidthSlots> buckets{};
    std::array<int64_t, kBandwidthSlots> stamps{};
    int64_t bandwidth(Time at) const;
  };
  void purge_locked(Time now);

  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;  // guarded by mu_
};

}  // namespace vc::offline
