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

class LinuxDevice final : public Device, public ReadDeadliner, public ReadyReader {
 public:
  LinuxDevice(int fd, int kickFd, std::string name, int mtu)
      : fd_(fd),
        kickFd_(kickFd),
        name_(std::move(name)),
        mtu_(mtu),
        buf_(std::make_unique<uint8_t[]>(kSlotSize)) {}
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
      auto n = readOne(buf, len);
      if (!n) return n.Err();
      if (*n) return **n;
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
    for (;;) {
      ssize_t n = ::writev(fd_, iov, 2);
      if (n >= 0) return len;
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write to TUN");
    }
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
  // The next packet, or none when the kernel has nothing queued. One read of the device
  // gives one packet here (no segmentation offload is enabled), so the batch is one slot.
  base::Result<std::optional<size_t>> readOne(uint8_t* buf, size_t len) {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kSlotSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<size_t>();
        return Error::FromErrno(errno, "read from TUN");
      }
      if (static_cast<size_t>(n) <= kHeaderRoom) return std::optional<size_t>(0);
      size_t size = static_cast<size_t>(n) - kHeaderRoom;
      std::memcpy(buf, buf_.get() + kHeaderRoom, std::min(size, len));
      return std::optional<size_t>(size);
    }
  }

  const int fd_;
  const int kickFd_;
  const std::string name_;
  const int mtu_;
  std::unique_ptr<uint8_t[]> buf_;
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
  if (::ioctl(fd, TUNSETOFFLOAD, 0UL) != 0) {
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
  return std::unique_ptr<Device>(std::make_unique<LinuxDevice>(fd, kick, kernelName, mtu));
}

}  // namespace vover::tun
