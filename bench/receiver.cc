// bench_receiver: the one receiver of the benchmark, used for the service and
// for the least program alike. It connects a PULL socket, takes two-frame
// messages until the close message (frame_number 0) or --frames frame
// messages, and prints one JSON object with the counts, the rate and the
// latency from each header's image_meta.timestamp to receipt.
//
// It never waits for ever: with no message for --idle-timeout-ms it prints
// what it has, with an "error", and exits 1.
#include <malloc.h>
#include <sys/resource.h>
#include <zmq.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common.h"

namespace {

struct Received {
  int64_t frames = 0;
  int64_t payload_bytes = 0;  // frames 2..n: the bytes the rate is taken over
  int64_t total_payload_bytes = 0;
  double first = 0, last = 0;  // monotonic seconds at receipt
  std::vector<int64_t> latency_us;
  int64_t number_gaps = 0;  // frame_number not one more than the last
  int64_t index_gaps = 0;   // camera index (first 8 bytes of a raw image) not one more
  int64_t index_span = 0;   // raw: camera frames from the first received to the last
  bool closed = false;
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]);
}

nlohmann::json Summary(const Received& r) {
  double span = r.last - r.first;
  double fps = (r.frames > 1 && span > 0) ? static_cast<double>(r.frames - 1) / span : 0;
  double gbps = (r.frames > 1 && span > 0) ? static_cast<double>(r.payload_bytes) / span / 1e9 : 0;
  return {
      {"frames", r.frames},
      {"payload_bytes", r.total_payload_bytes},
      {"seconds", span},
      {"fps", fps},
      {"gbps", gbps},
      {"latency_median_us", Percentile(r.latency_us, 0.5)},
      {"latency_p99_us", Percentile(r.latency_us, 0.99)},
      {"latency_max_us", Percentile(r.latency_us, 1.0)},
      {"number_gaps", r.number_gaps},
      {"index_gaps", r.index_gaps},
      {"camera_index_span", r.index_span},
      {"closed", r.closed},
  };
}

// Receives one frame of a message into msg; false on time-out.
bool RecvPart(void* socket, zmq_msg_t* msg) {
  while (zmq_msg_recv(msg, socket, 0) < 0) {
    if (zmq_errno() == EAGAIN) return false;
    if (zmq_errno() != EINTR) bench::Fatal("receive: {}", zmq_strerror(zmq_errno()));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags({{"endpoint", "tcp://127.0.0.1:22004"},
                      {"frames", "0"},
                      {"idle-timeout-ms", "30000"}});
  flags.Parse(argc, argv);
  const int64_t want = flags.Int("frames");
  const int timeout_ms = static_cast<int>(flags.Int("idle-timeout-ms"));
  // ZeroMQ allocates every received frame; keep freed 8 MiB blocks in the
  // heap for the next one instead of mapping fresh pages each time, so that
  // the receiver is never what limits the rate.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  void* ctx = zmq_ctx_new();
  void* socket = zmq_socket(ctx, ZMQ_PULL);
  if (!socket) bench::Fatal("socket: {}", zmq_strerror(zmq_errno()));
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  if (zmq_connect(socket, flags.Str("endpoint").c_str()) != 0) {
    bench::Fatal("connect {}: {}", flags.Str("endpoint"), zmq_strerror(zmq_errno()));
  }

  Received r;
  int64_t last_number = 0;
  uint64_t last_index = 0;
  uint64_t first_index = 0;
  std::string error;
  zmq_msg_t header, payload;
  zmq_msg_init(&header);
  zmq_msg_init(&payload);
  while (want <= 0 || r.frames < want) {
    if (!RecvPart(socket, &header)) {
      error = fmt::format("no message for {} ms", timeout_ms);
      break;
    }
    if (!zmq_msg_more(&header)) bench::Fatal("message of one frame");
    if (!RecvPart(socket, &payload)) bench::Fatal("second frame missing");
    const double at = bench::MonotonicSeconds();
    const int64_t now_us = bench::NowMicros();
    if (zmq_msg_more(&payload)) bench::Fatal("message of more than two frames");

    auto meta = nlohmann::json::parse(static_cast<const char*>(zmq_msg_data(&header)),
                                      static_cast<const char*>(zmq_msg_data(&header)) + zmq_msg_size(&header),
                                      nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) bench::Fatal("header is not a JSON object");
    const int64_t number = meta.value("frame_number", int64_t{-1});
    if (number == 0) {
      r.closed = true;
      break;
    }
    const auto& image = meta["image_meta"];
    if (!image.is_object()) continue;  // not a frame message (e.g. a heartbeat)

    const auto size = static_cast<int64_t>(zmq_msg_size(&payload));
    r.total_payload_bytes += size;
    if (r.frames == 0) {
      r.first = at;
    } else {
      r.payload_bytes += size;
      if (number != last_number + 1) ++r.number_gaps;
    }
    if (!image.value("lz4_compression", false) && size >= 8) {
      uint64_t index = 0;
      std::memcpy(&index, zmq_msg_data(&payload), sizeof index);
      if (r.frames > 0 && index != last_index + 1) {
        ++r.index_gaps;
        if (r.index_gaps <= 10)  // where the first gaps fall tells a cold start from a stall
          fmt::print(stderr, "bench_receiver: frame {}: camera index {} after {}{}\n", number, index,
                     last_index, r.index_gaps == 10 ? " (further gaps not shown)" : "");
      }
      if (r.frames == 0) first_index = index;
      last_index = index;
      r.index_span = static_cast<int64_t>(last_index - first_index) + 1;
    }
    last_number = number;
    r.last = at;
    ++r.frames;
    r.latency_us.push_back(now_us - image.value("timestamp", now_us));
  }
  zmq_msg_close(&header);
  zmq_msg_close(&payload);
  zmq_close(socket);
  zmq_ctx_term(ctx);

  auto out = Summary(r);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  out["page_faults"] = ru.ru_minflt;
  out["cpu_seconds"] = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!error.empty()) out["error"] = error;
  fmt::print("{}\n", out.dump());
  return error.empty() ? 0 : 1;
}
