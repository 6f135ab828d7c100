// Building client requests as the target sees them, in exact-size heap
// buffers (so the sanitizer catches any read past the packet), and reading
// reply frames back.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "portalredir_core.h"

struct Request {
  std::array<uint8_t, 6> client_mac{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}};
  std::array<uint8_t, 6> server_mac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  bool with_eth = true;
  uint32_t saddr = 0xc0a80164;  // 192.168.1.100
  uint32_t daddr = 0x0a000050;  // 10.0.0.80
  uint8_t protocol = 6;
  uint16_t frag = 0x4000;  // don't fragment, offset 0
  uint16_t sport = 40000, dport = 80;
  uint32_t seq = 1000, ack = 2000;
  std::string payload;
  int truncate = 0;  // bytes cut off the end of the view
};

inline void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
inline uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t get32(const uint8_t *p) { return get16(p) << 16 | get16(p + 2); }

struct Packet {
  std::unique_ptr<uint8_t[]> bytes;  // exactly the frame's size
  size_t size = 0;
  pr_packet view{};
  int dev = 0;  // the device the view points at
};

inline std::unique_ptr<Packet> build(const Request &r) {
  auto pkt = std::make_unique<Packet>();
  const size_t ip_len = 20 + 20 + r.payload.size();
  pkt->size = 14 + ip_len - size_t(r.truncate);
  std::vector<uint8_t> f(14 + ip_len);
  std::memcpy(&f[0], r.server_mac.data(), 6);
  std::memcpy(&f[6], r.client_mac.data(), 6);
  put16(&f[12], 0x0800);
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  put16(ip + 2, uint32_t(ip_len));
  put16(ip + 6, r.frag);
  ip[8] = 64;
  ip[9] = r.protocol;
  put32(ip + 12, r.saddr);
  put32(ip + 16, r.daddr);
  uint8_t *tcp = ip + 20;
  put16(tcp, r.sport);
  put16(tcp + 2, r.dport);
  put32(tcp + 4, r.seq);
  put32(tcp + 8, r.ack);
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;
  std::memcpy(tcp + 20, r.payload.data(), r.payload.size());
  pkt->bytes.reset(new uint8_t[pkt->size]);
  std::memcpy(pkt->bytes.get(), f.data(), pkt->size);
  pkt->view.ip = pkt->bytes.get() + 14;
  pkt->view.len = uint32_t(pkt->size - 14);
  pkt->view.eth = r.with_eth ? pkt->bytes.get() : nullptr;
  pkt->view.dev = &pkt->dev;
  return pkt;
}

// An exact-size copy of text, for calling the parser directly.
inline std::unique_ptr<uint8_t[]> exact(const std::string &text) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[text.size() ? text.size() : 1]);
  std::memcpy(p.get(), text.data(), text.size());
  return p;
}

// RFC 1071 sum, written apart from the code under test.
inline uint16_t ones_sum(const std::vector<uint8_t> &bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}
