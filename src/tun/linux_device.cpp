#include "tun/linux_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tun/offload.hpp"

// Newer than some kernel headers: the kernel may take UDP segmentation offload too.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace vover::tun {

using base::Error;
using base::ErrorKind;

namespace {

// The virtio-net header (struct virtio_net_hdr, whose kernel header does not compile as
// C++) the kernel puts before, and expects before, every packet of a device opened with
// IFF_VNET_HDR: flags, GSO type, header length, GSO size, checksum start and offset.
constexpr size_t kHeaderRoom = 10;
constexpr size_t kSlotSize = kHeaderRoom + kMaxPacketSize;

int64_t wallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

Error timeoutError() {
  return Error::New("read from TUN: i/o timeout", ErrorKind::kTimeout);
}

class LinuxDevice final : public Device,
                          public ReadDeadliner,
                          public ReadyReader,
                          public BatchWriter {
 public:
  LinuxDevice(int fd, int kickFd, std::string name, int mtu, bool offload)
      : fd_(fd),
        kickFd_(kickFd),
        name_(std::move(name)),
        mtu_(mtu),
        offload_(offload),
        buf_(std::make_unique<uint8_t[]>(kSlotSize)),
        seg_(std::make_unique<uint8_t[]>(kMaxPacketSize)) {}
  ~LinuxDevice() override { Close(); }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    int rc = ::close(fd_);
    int err = errno;
    ::close(kickFd_);
    if (rc != 0) return Error::FromErrno(err, "close TUN device");
    return {};
  }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }

  base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    for (;;) {
      int64_t dl = deadline_.load(std::memory_order_acquire);
      if (dl != 0 && wallNanos() >= dl) return timeoutError();
      // The last read found the queue empty: the wait comes first, not a read that would only
      // say so again (a system call per batch saved).
      if (!drained_) {
        auto n = readOne(buf, len);
        if (!n) return n.Err();
        if (*n) return **n;
      }
      drained_ = false;
      // Nothing queued: wait for a packet or for the deadline to change or pass.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {kickFd_, POLLIN, 0}};
      int timeout = -1;
      if (dl != 0) {
        int64_t left = dl - wallNanos();
        timeout =
            left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
      }
      int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "read from TUN: poll");
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        (void)!::read(kickFd_, &v, sizeof v);
      }
    }
  }

  base::Result<std::optional<size_t>> ReadReady(uint8_t* buf, size_t len) override {
    return readOne(buf, len);
  }

  base::Result<size_t> Write(const uint8_t* packet, size_t len) override {
    // A zero header: no offload, no checksum left to the kernel.
    static const uint8_t zero[kHeaderRoom] = {};
    iovec iov[2] = {{const_cast<uint8_t*>(zero), kHeaderRoom}, {const_cast<uint8_t*>(packet), len}};
    if (Error err = writeIov(iov, 2)) return err;
    return len;
  }

  base::Result<BatchResult> WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
    BatchResult r;
    size_t i = 0;
    while (i < packets.size()) {
      size_t n = 1;
      CoalescedHead head;
      if (offload_) n = PlanCoalesce(packets.subspan(i), head);
      if (n > 1) {
        iovec iov[2 + kMaxBatch];
        iov[0] = {head.vnet, kHeaderRoom};
        iov[1] = {head.head, head.hdrLen};
        size_t k = 0;
        for (; k < n && k < kMaxBatch; k++) {
          auto p = packets[i + k];
          iov[2 + k] = {const_cast<uint8_t*>(p.data()) + head.hdrLen, p.size() - head.hdrLen};
        }
        Error err = writeIov(iov, static_cast<int>(2 + k));
        if (!err) {
          for (k = 0; k < n; k++) r.bytes += packets[i + k].size();
          r.written += n;
          i += n;
          continue;
        }
        if (!refused(err)) return err;
        // The kernel would not take the merged packet: the packets go one by one below.
      }
      for (size_t k = 0; k < n; k++) {
        auto p = packets[i + k];
        auto w = Write(p.data(), p.size());
        if (w) {
          r.written++;
          r.bytes += p.size();
        } else if (refused(w.Err())) {
          if (!r.dropped++) {
            r.dropErr = w.Err();
            r.dropBytes = p.size();
          }
        } else {
          return w.Err();
        }
      }
      i += n;
    }
    return r;
  }

  Error SetReadDeadline(base::Time t) override {
    int64_t v = t.IsZero() ? 0 : std::max<int64_t>(1, t.Unix() * 1000000000 + t.Nanos());
    deadline_.store(v, std::memory_order_release);
    uint64_t one = 1;
    if (::write(kickFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
      return Error::FromErrno(errno, "set TUN read deadline");
    }
    return {};
  }

 private:
  static bool refused(const Error& err) {
    int e = err.Errno();
    return e == EINVAL || e == EIO;
  }

  Error writeIov(const iovec* iov, int n) {
    for (;;) {
      if (::writev(fd_, iov, n) >= 0) return {};
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write to TUN");
    }
  }

  // The next packet, or none when the kernel has nothing queued. With offloads one read may
  // give a super-packet: its segments are the batch, handed out one per call.
  base::Result<std::optional<size_t>> readOne(uint8_t* buf, size_t len) {
    if (segs_.Pending()) return emit(buf, len);
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kSlotSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          drained_ = true;
          return std::optional<size_t>();
        }
        return Error::FromErrno(errno, "read from TUN");
      }
      if (static_cast<size_t>(n) <= kHeaderRoom) return std::optional<size_t>(0);
      size_t size = static_cast<size_t>(n) - kHeaderRoom;
      VirtioNetHdr h;
      if (offload_) h = VirtioNetHdr::Decode(buf_.get());
      // A packet that cannot be cut is lost, like one the kernel drops; the reader goes on.
      if (segs_.Start(h, buf_.get() + kHeaderRoom, size, static_cast<size_t>(mtu_))) {
        return std::optional<size_t>(0);
      }
      return emit(buf, len);
    }
  }

  std::optional<size_t> emit(uint8_t* buf, size_t len) {
    size_t size = segs_.NextSize();
    if (size <= len) return segs_.Next(buf);
    segs_.Next(seg_.get());
    std::memcpy(buf, seg_.get(), len);
    return size;
  }

  const int fd_;
  const int kickFd_;
  const std::string name_;
  const int mtu_;
  const bool offload_;  // the kernel hands out and takes super-packets
  std::unique_ptr<uint8_t[]> buf_;
  std::unique_ptr<uint8_t[]> seg_;  // a segment larger than the caller's buffer
  Segmenter segs_;
  bool drained_ = false;              // the last read found nothing queued
  std::atomic<int64_t> deadline_{0};  // wall-clock nanoseconds, 0 for none
  std::atomic<bool> closed_{false};
};

Error setMTU(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::FromErrno(errno, "socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (rc != 0) return Error::FromErrno(err, "set MTU " + std::to_string(mtu));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Device>> Open(std::string name, int mtu) {
  if (name.empty()) name = kDefaultName;
  if (mtu <= 0) mtu = kDefaultMTU;
  // A frame carries at most 65535 bytes, and so does an IPv4 packet.
  mtu = std::min<int>(mtu, static_cast<int>(kMaxPacketSize));
  if (name.size() >= IFNAMSIZ) {
    return base::KindErrorf(ErrorKind::kInvalid, "create TUN device: interface name {:?} too long",
                            name);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Wrapf(Error::FromErrno(errno, "open /dev/net/tun"), "create TUN device");
  auto fail = [&](const char* what, const Error& err) {
    ::close(fd);
    return base::Wrapf(err, "{}", what);
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    return fail("create TUN device", Error::FromErrno(errno, "TUNSETIFF"));
  }
  int hdr = static_cast<int>(kHeaderRoom);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) {
    return fail("create TUN device", Error::FromErrno(errno, "TUNSETVNETHDRSZ"));
  }
  // Segmentation offload: the kernel then hands out TCP (and UDP) super-packets, cut here,
  // and takes merged ones. The header's byte order is fixed to little-endian so it reads the
  // same on every host. A kernel that refuses any of it gets plain packets.
  bool offload = false;
  int le = 1;
  if (::ioctl(fd, TUNSETVNETLE, &le) == 0) {
    const unsigned long tso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    offload = ::ioctl(fd, TUNSETOFFLOAD, tso | TUN_F_USO4 | TUN_F_USO6) == 0 ||
              ::ioctl(fd, TUNSETOFFLOAD, tso) == 0;
  }
  if (!offload && ::ioctl(fd, TUNSETOFFLOAD, 0UL) != 0) {
    return fail("create TUN device", Error::FromErrno(errno, "TUNSETOFFLOAD"));
  }
  ifreq got{};
  if (::ioctl(fd, TUNGETIFF, &got) != 0) {
    return fail("get TUN name", Error::FromErrno(errno, "TUNGETIFF"));
  }
  std::string kernelName(got.ifr_name, strnlen(got.ifr_name, IFNAMSIZ));
  if (Error err = setMTU(kernelName, mtu)) return fail("create TUN device", err);
  int kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (kick < 0) return fail("create TUN device", Error::FromErrno(errno, "eventfd"));
  return std::unique_ptr<Device>(std::make_unique<LinuxDevice>(fd, kick, kernelName, mtu, offload));
}

}  // namespace vover::tun
