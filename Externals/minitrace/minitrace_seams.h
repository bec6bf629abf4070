/* Test seams of the trace recorder. Not for production callers. */
#ifndef MINITRACE_SEAMS_H
#define MINITRACE_SEAMS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the allocator of the two event buffers; null restores malloc. */
void mtr_seam_set_buffer_allocator(void* (*alloc)(size_t size));

#ifdef __cplusplus
}
#endif

#endif /* MINITRACE_SEAMS_H */
