#include "pr_env_stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "portalredir_env.h"

PrEnv pr_env;

namespace {
struct Frame {
  void *dev;
  std::vector<uint8_t> bytes;
};
}  // namespace

void PrEnv::reset() {
  for (void *p : live) std::free(p);
  for (void *f : open_frames) delete static_cast<Frame *>(f);
  *this = PrEnv();
}

namespace {

bool next_allocation_fails() {
  ++pr_env.allocations;
  return pr_env.fail_at != 0 && pr_env.allocations == pr_env.fail_at;
}

}  // namespace

extern "C" {

void *pr_env_alloc(size_t size, int /*may_sleep*/) {
  if (next_allocation_fails()) return nullptr;
  void *p = std::calloc(1, size);
  pr_env.live.insert(p);
  return p;
}

void pr_env_free(void *p) {
  if (!p) return;
  // Freeing something twice or something never allocated is a fault the
  // sanitizer would also see; here it shows up as a plain failure.
  if (pr_env.live.erase(p) != 1) std::abort();
  std::free(p);
}

void pr_env_log(const char *fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  pr_env.log.emplace_back(line);
}

void pr_env_lock(void) {
  ++pr_env.lock_depth;
  ++pr_env.lock_taken;
  if (pr_env.lock_depth != 1) std::abort();  // a spin lock taken twice hangs
}

void pr_env_unlock(void) {
  if (--pr_env.lock_depth != 0) std::abort();
}

uint32_t pr_env_seconds(void) { return pr_env.now; }

uint8_t *pr_env_frame_alloc(void *dev, uint32_t len, void **frame) {
  if (next_allocation_fails()) return nullptr;
  auto *f = new Frame{dev, std::vector<uint8_t>(len)};
  pr_env.open_frames.insert(f);
  *frame = f;
  return f->bytes.data();
}

void pr_env_frame_send(void *frame) {
  auto *f = static_cast<Frame *>(frame);
  if (pr_env.open_frames.erase(f) != 1) std::abort();
  pr_env.frames.push_back(std::move(f->bytes));
  pr_env.frame_devs.push_back(f->dev);
  delete f;
}

}  // extern "C"
