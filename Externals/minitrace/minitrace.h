/* Trace recorder: records events in memory and writes them as a Chrome
 * trace-event JSON file ({"traceEvents":[ ... ]}) at each flush.
 *
 * Names and categories are stored as pointers and must outlive the recorder
 * (string literals, or strings from mtr_pool_string). They are written without
 * JSON escaping, so they must not contain quotes or backslashes.
 *
 * Any thread may record. Formatting and file output happen at flush time. */
#ifndef MINITRACE_H
#define MINITRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MTR_ARG_TYPE_NONE = 0,
    MTR_ARG_TYPE_INT = 1,
    MTR_ARG_TYPE_STRING_CONST = 8, /* pointer kept: must outlive the recorder */
    MTR_ARG_TYPE_STRING_COPY = 9   /* duplicated at record time, freed once written */
} mtr_arg_type;

/* Events kept between two flushes; later ones are dropped. */
#define MTR_BUFFER_SIZE 1000000
/* Longest copied-string argument written whole. */
#define MTR_MAX_COPIED_STRING 700
/* Entries of the string pool. */
#define MTR_STRING_POOL_SIZE 100

/* Creates the file (never reusing an existing one, never through a symbolic
 * link) and starts recording into it. When the file cannot be created a message
 * goes to standard output and nothing is recorded. Does nothing while the
 * recorder is already initialised. */
void mtr_init(const char* json_file);
/* Starts recording into an open stream; the recorder closes it at shutdown.
 * A null stream, or a recorder already initialised, leaves the stream to the
 * caller. When the event buffers cannot be allocated the file gets an empty
 * trace and nothing is recorded. */
void mtr_init_from_stream(void* stream);
/* Stops, writes every pending event and the footer, closes the file and frees
 * everything. Does nothing when the recorder was not initialised. */
void mtr_shutdown(void);

void mtr_start(void);
void mtr_stop(void);

void mtr_flush(void);
/* A flush with is_last set leaves the recorder closed to further flushes. */
void mtr_flush_with_state(int is_last);

void internal_mtr_raw_event(const char* category, const char* name, char ph, void* id);
void internal_mtr_raw_event_arg(const char* category, const char* name, char ph, void* id,
                                mtr_arg_type arg_type, const char* arg_name, void* arg_value);

/* A pooled copy of str that lives until shutdown; equal strings share one
 * copy. Returns "string pool full" when the pool has no room. */
const char* mtr_pool_string(const char* str);

/* Ctrl-C writes what was recorded and ends the process with status 1. */
void mtr_register_sigint_handler(void);

/* Seconds on the recorder's clock (microsecond resolution). */
double mtr_time_s(void);

/* Shorthands for the usual phases. */
#define MTR_BEGIN(c, n) internal_mtr_raw_event((c), (n), 'B', 0)
#define MTR_END(c, n) internal_mtr_raw_event((c), (n), 'E', 0)
#define MTR_INSTANT(c, n) internal_mtr_raw_event((c), (n), 'I', 0)
#define MTR_META_PROCESS_NAME(n) \
    internal_mtr_raw_event_arg("", "process_name", 'M', 0, MTR_ARG_TYPE_STRING_COPY, "name", (void*)(n))
#define MTR_META_THREAD_NAME(n) \
    internal_mtr_raw_event_arg("", "thread_name", 'M', 0, MTR_ARG_TYPE_STRING_COPY, "name", (void*)(n))

#ifdef __cplusplus
}
#endif

#endif /* MINITRACE_H */
