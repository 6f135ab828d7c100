/*
 * What the redirect core needs from its surroundings. In the module these
 * are thin wrappers around the kernel (portalredir_glue.c); the core itself is
 * plain C that also compiles in user space, where the tests provide their
 * own versions (failing allocations, captured log lines and frames, a
 * settable clock).
 */
#ifndef PORTALREDIR_ENV_H
#define PORTALREDIR_ENV_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/compiler.h>
#define PR_PRINTF(a, b) __printf(a, b)
#else
#include <stddef.h>
#include <stdint.h>
#define PR_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled memory. may_sleep is 0 in packet context (atomic). */
void *pr_env_alloc(size_t size, int may_sleep);
void pr_env_free(void *p);

/* One line for the kernel log; the format carries its own line end. */
void pr_env_log(const char *fmt, ...) PR_PRINTF(1, 2);

/* The lock that guards the client table, taken with bottom halves off. */
void pr_env_lock(void);
void pr_env_unlock(void);

/* Wall-clock seconds; only unsigned 32-bit differences are ever used. */
uint32_t pr_env_seconds(void);

/*
 * A reply frame of len bytes to go out of dev (the device the request came
 * in on). Returns where the caller writes the frame, starting with its
 * Ethernet header, and sets *frame; NULL when it cannot be had. Once written,
 * the frame is handed to pr_env_frame_send, which owns it from then on.
 */
uint8_t *pr_env_frame_alloc(void *dev, uint32_t len, void **frame);
void pr_env_frame_send(void *frame);

#ifdef __cplusplus
}
#endif

#endif
