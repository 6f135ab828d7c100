// libFuzzer target: any bytes as the payload of a client's GET request,
// through parsing, the reply and the frame, and through the whole target
// as the payload of a TCP segment to port 80.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "portalredir_core.h"
#include "pr_env_stub.h"
#include "pr_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static portalredir_info info = [] {
    portalredir_info i{};
    std::strcpy(i.server_url, "portal.example.net");
    std::strcpy(i.gw_ip, "192.168.1.1");
    std::strcpy(i.path, "/");
    std::strcpy(i.gw_id, "GW01");
    i.s_port = 80;
    i.port = 2060;
    return i;
  }();
  if (size > 1500) return 0;
  pr_env.reset();
  mac_hash_table *table = mac_create_hash();

  // The parser on exactly the bytes given (the target ensures "GET ").
  std::string payload = "GET " + std::string(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<uint8_t[]> exact_payload(new uint8_t[payload.size()]);
  std::memcpy(exact_payload.get(), payload.data(), payload.size());
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
  mac_record *rec = record_get_by_mac(table, mac, 1);
  if (url_paser(exact_payload.get(), uint32_t(payload.size()), rec)) {
    pr_request req{};
    req.saddr = 0xc0a80164;
    if (setup_redirect_url(&req, rec, &info) <= 0 || rec->response_len == 0) __builtin_trap();
    pr_env_free(rec->response);
    rec->response = nullptr;
  }

  // The raw bytes as a whole payload, and a few requests in a row.
  Request r;
  r.payload.assign(reinterpret_cast<const char *>(data), size);
  for (int i = 0; i < 3; i++) {
    auto pkt = build(r);
    portalredir_handle(table, &pkt->view, &info);
    pr_env.now += 200;
  }
  mac_destroy_hash(table);
  if (!pr_env.live.empty() || pr_env.lock_depth != 0) __builtin_trap();
  return 0;
}
