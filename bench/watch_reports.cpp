// Progress reports through the whole route, driven by bench/watch_reports.sh:
//   vc_watch_reports <server binary> <data folder> [seconds per phase]
// Prepares a data folder (migrated database, 200 movie files, an owner with
// one device session per player), starts the real server on it, and has 200
// players report progress every 10 s over their own keep-alive loopback
// connection, first alone, then beside a second process-level writer that
// commits 500-row batches every second. Prints one "name value" line per
// figure; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/service.h"
#include "base/log.h"
#include "base/time.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "ffexec/ffexec.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Also the number of movies, sessions and play ids made, so every per-player vector can be indexed
// by the same i. With one report each per 10 s, the server gets 20 requests a second.
constexpr int kPlayers = 200;
// Also the length of the unmeasured first round: every player's offset is below 10 s and its
// second report would fall past the end, so each sends exactly one.
constexpr auto kEvery = 10s;
constexpr int kBatchRows = 500;

// What one player thread needs to report: the bearer token of its own session and a movie file no
// other player uses.
struct Player {
  std::string token;
  int64_t file = 0;
};

// The data folder as a server would find it after its first run, with one
// device session per player.
vc::Result<std::vector<Player>> prepare(const std::string& data) {
  // Needs a fresh data folder: the plain CREATE TABLE below fails if an earlier run already made
  // bench_batches.
  const vc::Context ctx;
  auto pool = TRY(vc::db::open_busy(data + "/vellumcast.db", 5s));
  TRY(vc::db::migrate(ctx, *pool));
  vc::db::Queries q(*pool);
  TRY(vc::db::build_catalogue(
      ctx, q, {.movies = kPlayers, .shows = 0, .episodes_per_show = 0, .people = 0}));
  const auto files = TRY(q.query_all<int64_t>(
      ctx, "SELECT id FROM media_files WHERE movie_id IS NOT NULL ORDER BY id LIMIT ?", kPlayers));
  // The loop below indexes files by player, so a short list has to stop here.
  if (files.size() < kPlayers) return vc::fail(vc::Error::internal("too few movie files"));
  // The second writer gets a table of its own, so its batches compete with the reports for
  // SQLite's single write lock without touching their rows.
  TRY(q.exec(ctx, "CREATE TABLE bench_batches (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  vc::auth::Service auth(q, vc::system_clock(), vc::auth::ServiceOptions{});
  const auto owner = TRY(auth.create_user(ctx, "owner", "bench password 1234", true));
  std::vector<Player> players;
  for (int i = 0; i < kPlayers; ++i) {
    auto s = TRY(auth.create_session(
        ctx, owner.id,
        vc::auth::Client{.kind = "device", .device_key = fmt::format("player-{}", i)}));
    players.push_back({s.token, files[static_cast<size_t>(i)]});
  }
  // Nothing of this process stays open on the database when the server starts; q and auth still
  // refer to the pool but are not used again.
  pool->close();
  return players;
}

// One keep-alive HTTP/1.1 connection to the server on loopback.
class Connection {
 public:
  // Does not connect yet: the first request() does, so connection setup falls in that request's
  // time.
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { drop(); }

  // The answer's status and body; status 0 when the connection failed.
  std::pair<int, std::string> request(const std::string& head_and_body) {
    // The whole request is sent again on the second attempt, so a report whose answer was lost can
    // reach the server twice. A refused connect returns at once without a second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return {0, ""};
      if (auto r = exchange(head_and_body); r.first != 0) return r;
      drop();  // the server closed an idle connection: once more on a new one
    }
    return {0, ""};
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Covers a failed socket() as well: connect on -1 fails, and drop() then has nothing to close.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    // Without this, Nagle's algorithm could hold back small segments until earlier ones are
    // acknowledged, and that wait would show up as server latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // The buffer goes with the socket: bytes left from a broken answer would otherwise be read as
  // the start of the next connection's first answer.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  std::pair<int, std::string> exchange(const std::string& req) {
    for (size_t sent = 0; sent < req.size();) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; a SIGPIPE would end the whole benchmark.
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      sent += static_cast<size_t>(n);
    }
    size_t end = std::string::npos;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, ""};
    const std::string head = buf_.substr(0, end);
    size_t length = 0;
    // The name with its colon and space is 16 characters, so the number starts at at + 16. An
    // answer without the header counts as having no body.
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    // The 4 is the blank line's "\r\n\r\n". With a head of 120 bytes and a length of 50, reading
    // goes on until 174 bytes are there.
    while (buf_.size() < end + 4 + length)
      if (!fill()) return {0, ""};
    std::string body = buf_.substr(end + 4, length);
    // Takes out exactly one answer, so the next exchange on this connection starts at a status
    // line.
    buf_.erase(0, end + 4 + length);
    // "HTTP/1.1 " is 9 characters, so the code starts at offset 9. A head too short to hold one
    // gives 0, which request() treats as a failed connection.
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    return {status, std::move(body)};
  }
  bool fill() {
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

// Server CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last ')'. Skipping two characters lands on the state field. An unreadable
  // file gives an empty string and so 0.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 make 3.0
  // seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Round-trip times in milliseconds, failed reports included. run_phase returns them sorted, which
// percentile() and the maximum rely on.
struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

// Every player reports every 10 s (spread evenly over the 10 s) until the
// phase ends. Each keeps the play id the server gives it.
Figures run_phase(uint16_t port, std::vector<Player>& players, std::vector<std::string>& play_ids,
                  std::vector<int64_t>& positions, std::chrono::seconds length) {
  Figures all;
  std::mutex mu;
  const auto start = Steady::now();
  {
    // The threads join at the end of this block, before the sort reads all. Each thread touches
    // only its own element of positions and play_ids, so just the merge into all needs the mutex.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPlayers; ++i) {
      threads.emplace_back([&, i] {
        Connection conn(port);
        Figures mine;
        // 10,000 ms * i / 200 puts players 50 ms apart: player 0 starts at 0 ms, player 199 at
        // 9,950 ms. A 60 s phase thus holds 6 reports from each, 1,200 in all.
        const auto offset = std::chrono::milliseconds(kEvery) * i / kPlayers;
        for (auto at = start + offset; at < start + length; at += kEvery) {
          // Beats are fixed points in time, so a slow answer does not shift the later ones; if one
          // takes longer than 10 s, the next report goes out at once.
          std::this_thread::sleep_until(at);
          positions[i] += 10000;
          const std::string body = fmt::format(
              R"({{"positionMs":{},"durationMs":7200000,"playId":"{}","state":"playing"}})",
              positions[i], play_ids[i]);
          const std::string req = fmt::format(
              "PUT /api/files/{}/progress HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
              "User-Agent: bench-player/1.0\r\nContent-Type: application/json\r\n"
              "Content-Length: {}\r\n\r\n{}",
              players[i].file, players[i].token, body.size(), body);
          const auto t0 = Steady::now();
          auto [status, reply] = conn.request(req);
          mine.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
          if (status != 200) {
            ++mine.failed;
            continue;
          }
          // The searched text is 10 characters and an id 16, the same width as the ids main starts
          // with. A reply without one leaves the old id in use.
          if (auto p = reply.find("\"playId\":\""); p != std::string::npos)
            play_ids[i] = reply.substr(p + 10, 16);
        }
        std::lock_guard lk(mu);
        all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
        all.failed += mine.failed;
      });
    }
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

// Needs sorted input. For 1,200 values, p 99 gives index 1188, leaving 11 larger ones; the min
// keeps p 100 on the last element, and no values give 0.
double percentile(const std::vector<double>& sorted, int p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vc_watch_reports <server binary> <data folder> [seconds]\n");
    return 2;
  }
  vc::log::set_default(vc::log::Logger(nullptr));
  const std::string bin = argv[1], data = argv[2];
  const auto length = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  auto players = prepare(data);
  if (!players) {
    std::fprintf(stderr, "prepare: %s\n", players.error().message().c_str());
    return 1;
  }
  // Port 0 lets the system pick a free port. Only its number is kept, and the listener is closed
  // so that the server can bind it.
  auto listener = vc::http::Listener::open("127.0.0.1", 0);
  if (!listener) return 1;
  const uint16_t port = listener->port();
  listener->close();
  ::setenv("VELLUMCAST_DATA_DIR", data.c_str(), 1);
  ::setenv("VELLUMCAST_HOST", "127.0.0.1", 1);
  ::setenv("VELLUMCAST_PORT", std::to_string(port).c_str(), 1);
  vc::CancelSource stop(vc::Context::background());
  auto server = vc::ffexec::command(stop.context(), bin, {"serve"});
  if (auto st = server->start(); !st) {
    std::fprintf(stderr, "start server: %s\n", st.error().message().c_str());
    return 1;
  }
  bool up = false;
  // 400 tries with 50 ms between them give the server at least 20 s to come up, migration checks
  // and all.
  for (int i = 0; i < 400 && !up; ++i) {
    Connection c(port);
    up = c.request("GET /api/server HTTP/1.1\r\nHost: bench\r\n\r\n").first == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::fprintf(stderr, "the server did not answer: %s\n", server->tail().string().c_str());
    return 1;
  }

  std::vector<std::string> play_ids;
  // Placeholder ids of 16 hex digits, different for each player: player 0 has 000000000000be00,
  // player 199 has 000000000000bec7.
  for (int i = 0; i < kPlayers; ++i) play_ids.push_back(fmt::format("{:016x}", 0xbe00 + i));
  std::vector<int64_t> positions(kPlayers, 0);
  // The first round restarts every play the server never knew; the rounds
  // measured are the players' steady beat.
  (void)run_phase(port, *players, play_ids, positions, kEvery);

  bool missed = false;
  const auto report = [&](std::string_view phase, const Figures& f, double cpu, double wall,
                          double p99_goal) {
    // Percent of one core: 1.2 s of CPU time over 60 s is 2. Returned so that the caller decides
    // whether it counts against a target.
    const double share = 100.0 * cpu / wall;
    const double p99 = percentile(f.ms, 99);
    fmt::print(
        "{0}_reports {1}\n{0}_failed {2}\n{0}_p50_ms {3:.2f}\n{0}_p90_ms {4:.2f}\n"
        "{0}_p99_ms {5:.2f}\n{0}_max_ms {6:.2f}\n",
        phase, f.ms.size(), f.failed, percentile(f.ms, 50), percentile(f.ms, 90), p99,
        f.ms.empty() ? 0 : f.ms.back());
    fmt::print("{}_server_cpu_percent {:.2f}\n", phase, share);
    std::fflush(stdout);
    if (f.failed > 0 || p99 > p99_goal) missed = true;
    return share;
  };

  {
    const double cpu0 = cpu_seconds(server->pid());
    const auto t0 = Steady::now();
    const Figures f = run_phase(port, *players, play_ids, positions, length);
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    // Alone, p99 may be at most 10 ms and CPU at most 5 percent. Beside the writer only p99, at
    // 100 ms, and failures are judged.
    if (report("alone", f, cpu_seconds(server->pid()) - cpu0, wall, 10) > 5) missed = true;
  }
  {
    std::atomic<bool> writing{true};
    std::atomic<int> batches{0}, batch_failures{0};
    std::jthread writer([&] {
      const vc::Context ctx;
      auto pool = vc::db::open_busy(data + "/vellumcast.db", 5s);
      if (!pool) {
        ++batch_failures;
        return;
      }
      vc::db::Queries q(**pool);
      // Counts on across batches, so ids never repeat: 1 to 500, then 501 to 1000. A batch that
      // fails leaves a gap.
      int64_t n = 0;
      for (auto at = Steady::now(); writing; at += 1s) {
        std::this_thread::sleep_until(at);
        auto st = q.transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
          for (int r = 0; r < kBatchRows; ++r)
            TRY(tx.exec(ctx, "INSERT INTO bench_batches (id, body) VALUES (?, ?)", ++n,
                        "a row of a batch beside the reports"));
          return vc::ok();
        });
        st ? ++batches : ++batch_failures;
      }
      (*pool)->close();
    });
    const double cpu0 = cpu_seconds(server->pid());
    const auto t0 = Steady::now();
    const Figures f = run_phase(port, *players, play_ids, positions, length);
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    // Only this flag ends the writer's loop, so it must be cleared before the join. A batch
    // already waiting for its second still runs first.
    writing = false;
    writer.join();
    report("beside_writer", f, cpu_seconds(server->pid()) - cpu0, wall, 100);
    fmt::print("writer_batches {}\nwriter_failed {}\n", batches.load(), batch_failures.load());
  }
  ::kill(server->pid(), SIGTERM);
  (void)server->wait();  // a stop we asked for; its exit status says nothing here
  return missed ? 1 : 0;
}
