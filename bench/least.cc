// least_program: the least program that does the service's frame work, the
// yardstick of the benchmark. It waits for frames from the camera library
// (the simulator in the default build), copies each out of the SDK's buffer,
// optionally compresses the copy with one bshuf_compress_lz4 call, and pushes
// a small JSON header and the payload with zmq_send on a PUSH socket; after
// --frames frames it sends the close message (frame_number 0, empty payload).
//
// It starts capturing once one receiver has connected, as the service arms
// only then. At the end it prints one JSON object: frames sent, the CPU
// seconds used from capture start until ZeroMQ has delivered everything, and
// the peak resident memory.
#include <sys/resource.h>
#include <zmq.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/common.h"
#include "bitshuffle/reference/bshuf.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace {

constexpr int32_t kPropExposureTime = 1;
constexpr uint32_t kExternalMode = 1;
constexpr uint32_t kSoftwareMode = 4;

void Check(TUCAMRET code, const char* what) {
  if (code != 1 && code != 0) bench::Fatal("{}: SDK result {:08X}", what, code);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int64_t MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void SendAll(void* socket, const void* data, size_t size, int flags) {
  while (zmq_send(socket, data, size, flags) < 0) {
    if (zmq_errno() == EAGAIN) bench::Fatal("zmq_send: receiver stopped taking frames");
    if (zmq_errno() != EINTR) bench::Fatal("zmq_send: {}", zmq_strerror(zmq_errno()));
  }
}

// Blocks until the PUSH socket has accepted a connection, at most timeout_ms.
void WaitForReceiver(void* ctx, void* push, int timeout_ms) {
  if (zmq_socket_monitor(push, "inproc://least-monitor", ZMQ_EVENT_ACCEPTED) != 0) {
    bench::Fatal("monitor: {}", zmq_strerror(zmq_errno()));
  }
  void* mon = zmq_socket(ctx, ZMQ_PAIR);
  zmq_setsockopt(mon, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  if (zmq_connect(mon, "inproc://least-monitor") != 0) bench::Fatal("monitor connect: {}", zmq_strerror(zmq_errno()));
  zmq_msg_t event, address;
  zmq_msg_init(&event);
  zmq_msg_init(&address);
  if (zmq_msg_recv(&event, mon, 0) < 0 || zmq_msg_recv(&address, mon, 0) < 0) {
    bench::Fatal("no receiver connected within {} ms", timeout_ms);
  }
  zmq_msg_close(&event);
  zmq_msg_close(&address);
  zmq_close(mon);
  zmq_socket_monitor(push, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags({{"port", "22004"},
                      {"frames", "1000"},
                      {"compress", "false"},
                      {"trigger", "external"},
                      {"timeout-ms", "30000"}});
  flags.Parse(argc, argv);
  const int64_t frames = flags.Int("frames");
  const bool compress = flags.Bool("compress");
  const bool software = flags.Str("trigger") == "software";
  if (!software && flags.Str("trigger") != "external") bench::Fatal("--trigger must be external or software");

  _tagTUCAM_INIT init{};
  Check(FLAT_TUCAM_Api_Init(&init), "Api_Init");
  if (init.uiCamCount == 0) bench::Fatal("no camera");
  _tagTUCAM_OPEN open{};
  Check(FLAT_TUCAM_Dev_Open(&open), "Dev_Open");
  HDTUCAM cam = open.hIdxTUCam;
  const uint32_t mode = software ? kSoftwareMode : kExternalMode;
  Check(FLAT_TUCAM_Cap_SetTrigger(cam, {static_cast<int32_t>(mode), 0, 1, 0, 1}), "Cap_SetTrigger");
  Check(FLAT_TUCAM_Prop_SetValue(cam, kPropExposureTime, 0.0, 0), "Prop_SetValue");

  void* ctx = zmq_ctx_new();
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  // A receiver that goes away must not leave us blocked for good.
  const int timeout_ms = static_cast<int>(flags.Int("timeout-ms"));
  zmq_setsockopt(push, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
  zmq_setsockopt(push, ZMQ_LINGER, &timeout_ms, sizeof timeout_ms);
  if (zmq_bind(push, fmt::format("tcp://*:{}", flags.Int("port")).c_str()) != 0) {
    bench::Fatal("bind: {}", zmq_strerror(zmq_errno()));
  }
  WaitForReceiver(ctx, push, timeout_ms);

  _tagTUCAM_FRAME frame{};
  frame.ucFormatGet = 0x10;
  frame.uiRsdSize = 1;
  Check(FLAT_TUCAM_Buf_Alloc(cam, &frame), "Buf_Alloc");
  const double cpu_start = CpuSeconds();
  Check(FLAT_TUCAM_Cap_Start(cam, mode), "Cap_Start");

  std::vector<std::byte> copy, packed;
  for (int64_t n = 1; n <= frames; ++n) {
    if (software) Check(FLAT_TUCAM_Cap_DoSoftwareTrigger(cam), "Cap_DoSoftwareTrigger");
    Check(FLAT_TUCAM_Buf_WaitForFrame(cam, &frame), "Buf_WaitForFrame");
    copy.resize(frame.uiImgSize);
    std::memcpy(copy.data(), frame.pBuffer + frame.usOffset, frame.uiImgSize);
    std::span<const std::byte> payload = copy;
    if (compress) {
      const size_t elements = copy.size() / 2;
      packed.resize(static_cast<size_t>(bshuf_compress_lz4_bound(elements, 2, 0)));
      int64_t size = bshuf_compress_lz4(copy.data(), packed.data(), elements, 2, 0);
      if (size < 0) bench::Fatal("bshuf_compress_lz4: {}", size);
      payload = std::span(packed).first(static_cast<size_t>(size));
    }
    std::string header = fmt::format(
        R"({{"frame_number":{},"image_meta":{{"compression":"none","dtype":"uint16","height":2048,)"
        R"("lz4_compression":{},"timestamp":{},"width":2048}},"receiver_config":null,"detector_config":{{}}}})",
        n, compress, bench::NowMicros());
    SendAll(push, header.data(), header.size(), ZMQ_SNDMORE);
    SendAll(push, payload.data(), payload.size(), 0);
  }
  const std::string close_header =
      R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})";
  SendAll(push, close_header.data(), close_header.size(), ZMQ_SNDMORE);
  SendAll(push, nullptr, 0, 0);

  Check(FLAT_TUCAM_Cap_Stop(cam), "Cap_Stop");
  Check(FLAT_TUCAM_Buf_Release(cam), "Buf_Release");
  zmq_close(push);
  zmq_ctx_term(ctx);  // returns once every queued message has been delivered
  const double cpu = CpuSeconds() - cpu_start;
  FLAT_TUCAM_Dev_Close(cam);
  FLAT_TUCAM_Api_Uninit();

  fmt::print(R"({{"frames":{},"cpu_seconds":{},"max_rss_kib":{}}})" "\n", frames, cpu, MaxRssKiB());
  return 0;
}
