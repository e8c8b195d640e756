#pragma once
// An outgoing datagram written into a buffer with room to grow (an SRTP tag), and whether it
// went out; senders take several at once, to send them with one system call.
#include <cstddef>
#include <cstdint>

namespace tv::rtc {

struct Datagram {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t capacity = 0;
  bool sent = false;
};

}  // namespace tv::rtc
