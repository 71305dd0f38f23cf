#pragma once
// FdStream: a connected socket as a Beast synchronous stream, where every
// wait for the peer is bounded by a timeout, so a peer that went away cannot
// hold a thread forever. Owns the descriptor and an eventfd that ends the
// wait for a request (both closed on destruction).
// One thread reads and writes; Interrupt, Shutdown and Pending may be called
// from any other thread.
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace httpserver {

class FdStream {
 public:
  // Takes ownership of a connected socket and makes it non-blocking.
  FdStream(int fd, std::chrono::milliseconds timeout);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // The limit on each wait for the peer during reads and writes.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // How a wait for the next request ended.
  enum class Arrival {
    Bytes,        // bytes, the end of the stream or an error: the next read tells
    Quiet,        // nothing within the timeout
    Interrupted,  // Interrupt was called and nothing had arrived
  };
  // Waits up to timeout for the first bytes of a request. Bytes that have
  // arrived win over an Interrupt.
  Arrival WaitRequest(std::chrono::milliseconds timeout);
  // Ends the wait for a request in progress and every later one; reads and
  // writes of a request already arriving go on. Safe from any thread.
  void Interrupt();
  // Whether bytes have arrived that no read has taken yet.
  bool Pending() const;
  // Ends every pending and later read or write; safe from any thread.
  void Shutdown();
  // After a last answer: ends the sending side and reads what the peer still
  // sends for a short while, so that closing does not reset the connection
  // before the peer has read the answer.
  void Linger();

  // Beast SyncReadStream / SyncWriteStream. A wait that runs past the timeout
  // fails with timed_out; an orderly close by the peer reads as eof.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    IoVecs v;
    Gather(buffers, v);
    return ReadSome(v, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    IoVecs v;
    Gather(buffers, v);
    return WriteSome(v, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr int kMaxIov = 16;
  struct IoVecs {
    iovec iov[kMaxIov];
    int count = 0;
  };
  template <class BufferSequence>
  static void Gather(const BufferSequence& buffers, IoVecs& v) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && v.count < kMaxIov;
         ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      v.iov[v.count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
  }
  size_t ReadSome(IoVecs& v, boost::system::error_code& ec);
  size_t WriteSome(IoVecs& v, boost::system::error_code& ec);
  // Waits for events on the socket up to timeout; false with ec set otherwise.
  bool Wait(short events, std::chrono::milliseconds timeout, boost::system::error_code& ec);

  int fd_;
  int wake_;  // eventfd written by Interrupt; never read, so it stays readable
  std::chrono::milliseconds timeout_;
};

}  // namespace httpserver
