// Netlink process connector: fork, exec and exit events of every process.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/process.h"

namespace tv::platform {

namespace {

// Owns the socket from construction on. The destructor first tells the kernel to stop sending,
// then closes it; that order matters because the request goes through the same socket.
class NetlinkProcessEvents final : public ProcessEvents {
 public:
  explicit NetlinkProcessEvents(int fd) : fd_(fd) {}
  ~NetlinkProcessEvents() override {
    (void)send_op(PROC_CN_MCAST_IGNORE);
    ::close(fd_);
  }

  // Builds a netlink header, a connector header and the operation in one buffer. With the usual
  // sizes of 16, 20 and 4 bytes, nlmsg_len is 40 while cn->len counts only the last 4.
  Result<void> send_op(proc_cn_mcast_op op) {
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(buf);
    nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    nl->nlmsg_type = NLMSG_DONE;
    nl->nlmsg_pid = 0;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_cn_mcast_op);
    std::memcpy(cn->data, &op, sizeof op);
    if (::send(fd_, buf, nl->nlmsg_len, 0) < 0) return err(paths::os_error_text(errno));
    return {};
  }

  // Waits for the first event, then returns all that can be read without blocking. A timeout or a
  // signal gives an empty list, not an error. lost is only ever set here, so the caller must clear
  // it before the call.
  Result<std::vector<ProcessEvent>> wait(std::chrono::milliseconds timeout, bool& lost) override {
    std::vector<ProcessEvent> out;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) {
      if (errno == EINTR) return out;
      return err(paths::os_error_text(errno));
    }
    if (r == 0) return out;
    // Drain everything that is waiting.
    for (;;) {
      alignas(nlmsghdr) char buf[8192];
      // Without MSG_DONTWAIT the drain would block once the queue is empty.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // The receive queue overflowed and the kernel dropped events. Reading goes on with those
        // still queued, and the caller learns that the sequence has a gap.
        if (errno == ENOBUFS) {
          lost = true;
          continue;
        }
        return err(paths::os_error_text(errno));
      }
      if (n == 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
        // Also keeps the subtraction in the copy below from wrapping under zero.
        if (NLMSG_PAYLOAD(h, 0) < sizeof(cn_msg)) continue;
        auto* cn = static_cast<cn_msg*>(NLMSG_DATA(h));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
        // The event sits 4 bytes off its 8-byte alignment in the message: read it by copy.
        proc_event event{};
        // The smallest of the three sizes keeps the copy inside both the message and the struct; a
        // shorter event leaves the remaining fields zero.
        std::memcpy(&event, cn->data,
                    std::min({size_t(cn->len), sizeof event, size_t(NLMSG_PAYLOAD(h, 0)) - sizeof(cn_msg)}));
        const proc_event* ev = &event;
        // Example: process 100 starting thread 101 reports child_pid 101 with child_tgid 100 and
        // is skipped; starting process 200 reports 200 for both and gives Fork 200 with parent
        // 100. Exits are filtered the same way.
        switch (ev->what) {
          case proc_event::PROC_EVENT_FORK:
            // Threads come as forks too; only a new thread-group leader is a process.
            if (ev->event_data.fork.child_pid == ev->event_data.fork.child_tgid)
              out.push_back({ProcessEvent::Kind::Fork, static_cast<std::uint32_t>(ev->event_data.fork.child_tgid),
                             static_cast<std::uint32_t>(ev->event_data.fork.parent_tgid)});
            break;
          case proc_event::PROC_EVENT_EXEC:
            out.push_back({ProcessEvent::Kind::Exec, static_cast<std::uint32_t>(ev->event_data.exec.process_tgid), 0});
            break;
          case proc_event::PROC_EVENT_EXIT:
            if (ev->event_data.exit.process_pid == ev->event_data.exit.process_tgid)
              out.push_back(
                  {ProcessEvent::Kind::Exit, static_cast<std::uint32_t>(ev->event_data.exit.process_tgid), 0});
            break;
          default:
            break;
        }
      }
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ProcessEvents>> open_process_events() {
  int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return err(paths::os_error_text(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  // Zero lets the kernel pick a free port id for this socket.
  addr.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(paths::os_error_text(e));
  }
  // From here the object owns the socket, so a failed subscription closes it too.
  auto ev = std::make_unique<NetlinkProcessEvents>(fd);
  if (auto r = ev->send_op(PROC_CN_MCAST_LISTEN); !r) return err(r.error());
  return std::unique_ptr<ProcessEvents>(std::move(ev));
}

}  // namespace tv::platform
