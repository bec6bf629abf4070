/* Trace recorder. See minitrace.h. */
#define _GNU_SOURCE
#include "minitrace.h"
#include "minitrace_seams.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

/* One recorded event, kept in a buffer until a flush formats it. ts is in microseconds of
   mtr_time_s. The union holds the argument, or the duration in microseconds for an 'X' event with
   an id. */
typedef struct raw_event {
    const char* name;
    const char* cat;
    void* id;
    int64_t ts;
    int32_t pid;
    int32_t tid;
    char ph;
    int32_t arg_type;
    const char* arg_name;
    union {
        const char* a_str;
        int a_int;
        double a_double;
    };
} raw_event_t;

/* Any field change that alters the record's size fails to compile. */
_Static_assert(sizeof(raw_event_t) == 64, "an event record is 64 bytes");

/* The header is written at init and the footer at shutdown; events in between are separated by
   ",\n". */
static const char k_header[] = "{\"traceEvents\":[\n";
static const char k_footer[] = "\n]}\n";

/* Both buffers, the counters, the flags, the file and the pool are guarded by
 * mutex; events_in_progress by event_mutex. The mutexes are static so that a
 * call before init or after shutdown still locks a valid mutex. */
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t event_mutex = PTHREAD_MUTEX_INITIALIZER;

/* The two buffers of MTR_BUFFER_SIZE records swap at each flush: recorders fill event_buffer while
   the flush writes flush_buffer outside the mutex. */
static raw_event_t* event_buffer;
static raw_event_t* flush_buffer;
static int event_count;
static int is_tracing;
/* Set while a flush runs; a last flush leaves it at 1, so every later flush writes nothing. */
static int is_flushing;
/* A flush is writing outside the mutex; shutdown waits for it before closing. */
static int flush_running;
/* Counts slots claimed but not yet filled; a flush waits for zero before it reads a buffer. */
static int events_in_progress;
static int64_t time_offset;
/* The first event written gets no leading separator; later ones get ",\n". */
static int first_line;
static FILE* f;
static char* str_pool[MTR_STRING_POOL_SIZE];
static int cur_process_id;
/* Per-thread cached id; 0 means it has not been computed yet. */
static _Thread_local int cur_thread_id;

/* The buffers are released with free, so an allocator set here must return memory that free
   accepts. */
static void* (*buffer_alloc)(size_t) = malloc;

void mtr_seam_set_buffer_allocator(void* (*alloc)(size_t size))
{
    pthread_mutex_lock(&mutex);
    buffer_alloc = alloc ? alloc : malloc;
    pthread_mutex_unlock(&mutex);
}

/* ---- clock ---- */

static pthread_once_t clock_once = PTHREAD_ONCE_INIT;
/* Whole seconds at first use; subtracting them makes mtr_time_s start near zero. */
static time_t clock_base_second;

static void clock_init(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    clock_base_second = tv.tv_sec;
}

/* pthread_once sets the base exactly once, even when several threads call first. Example: base
   1000 and now 1003 s 250000 µs gives 3.25. */
double mtr_time_s(void)
{
    pthread_once(&clock_once, clock_init);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)(tv.tv_sec - clock_base_second) + (double)tv.tv_usec / 1e6;
}

static int get_cur_thread_id(void)
{
    /* pthread_self is cut to 32 bits; an id that cuts to 0 is recomputed on each call. */
    if (!cur_thread_id)
        cur_thread_id = (int)(uint32_t)(uintptr_t)pthread_self();
    return cur_thread_id;
}

/* ---- life cycle ---- */

static void wait_events_complete(void)
{
    /* Yields until every claimed slot is released. Both callers hold mutex, and claim_slot needs
       it, so no new slot can be claimed while this waits. */
    for (;;) {
        pthread_mutex_lock(&event_mutex);
        int in_progress = events_in_progress;
        pthread_mutex_unlock(&event_mutex);
        if (in_progress == 0)
            return;
        sched_yield();
    }
}

/* Takes the stream when the recorder is not yet initialised. */
static int init_stream(FILE* stream)
{
    /* When already initialised it returns 0 without writing, and the caller keeps the stream
       (mtr_init closes it). */
    pthread_mutex_lock(&mutex);
    if (f) {
        pthread_mutex_unlock(&mutex);
        return 0;
    }
    const size_t bytes = sizeof(raw_event_t) * MTR_BUFFER_SIZE;
    raw_event_t* a = buffer_alloc(bytes);
    raw_event_t* b = buffer_alloc(bytes);
    if (a && b) {
        event_buffer = a;
        flush_buffer = b;
        is_tracing = 1;
    } else {
        /* Without buffers the file still gets a valid, empty trace. */
        free(a);
        free(b);
        event_buffer = NULL;
        flush_buffer = NULL;
        is_tracing = 0;
    }
    event_count = 0;
    is_flushing = 0;
    flush_running = 0;
    f = stream;
    fwrite(k_header, 1, sizeof(k_header) - 1, f);
    /* The start time in microseconds, subtracted from every event's ts when written. */
    time_offset = (int64_t)(mtr_time_s() * 1000000);
    first_line = 1;
    pthread_mutex_unlock(&mutex);
    return 1;
}

void mtr_init_from_stream(void* stream)
{
    if (stream)
        init_stream((FILE*)stream);
}

void mtr_init(const char* json_file)
{
    pthread_mutex_lock(&mutex);
    /* The quick check avoids creating a file when already initialised. init_stream checks again
       under the mutex, and a file that loses that race is closed below. */
    int initialised = f != NULL;
    pthread_mutex_unlock(&mutex);
    if (initialised)
        return;

    /* The folder is shared: never reuse an existing file nor follow a link. */
    int fd = json_file ? open(json_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (!file) {
        /* One line on standard error: standard output may be the caller's data. */
        const int why = errno;
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "Error opening file \"%s\"! (%s) Running without a trace.\n", json_file ? json_file : "",
                why ? strerror(why) : "no file name");
        return;
    }
    if (!init_stream(file))
        fclose(file);
}

static void flush_impl(int is_last, int wait_for_running);

void mtr_shutdown(void)
{
    pthread_mutex_lock(&mutex);
    if (!f) {
        pthread_mutex_unlock(&mutex);
        return;
    }
    /* Stops new slots from being claimed before the last flush. */
    is_tracing = 0;
    pthread_mutex_unlock(&mutex);

    /* is_last keeps later flushes from writing; waiting for a running flush keeps its output from
       being cut off by the close below. */
    flush_impl(1, 1);

    pthread_mutex_lock(&mutex);
    if (!f) { /* another thread shut down meanwhile */
        pthread_mutex_unlock(&mutex);
        return;
    }
    /* After an earlier last flush nothing was written: still let every slot
     * complete and free what the unwritten events own. */
    wait_events_complete();
    /* Only copied strings belong to events; constant strings stay with the caller. */
    for (int i = 0; event_buffer && i < event_count; ++i) {
        if (event_buffer[i].arg_type == MTR_ARG_TYPE_STRING_COPY)
            free((void*)event_buffer[i].a_str);
    }
    free(event_buffer);
    free(flush_buffer);
    event_buffer = NULL;
    flush_buffer = NULL;
    event_count = 0;
    /* Any pointer returned earlier by mtr_pool_string is freed here. */
    for (int i = 0; i < MTR_STRING_POOL_SIZE; ++i) {
        free(str_pool[i]);
        str_pool[i] = NULL;
    }
    /* The file is taken out under the lock; the footer and the close happen outside it. */
    FILE* out = f;
    f = NULL;
    pthread_mutex_unlock(&mutex);

    fwrite(k_footer, 1, sizeof(k_footer) - 1, out);
    fclose(out);
}

void mtr_start(void)
{
    pthread_mutex_lock(&mutex);
    is_tracing = 1;
    pthread_mutex_unlock(&mutex);
}

void mtr_stop(void)
{
    pthread_mutex_lock(&mutex);
    is_tracing = 0;
    pthread_mutex_unlock(&mutex);
}

/* ---- recording ---- */

/* Hands out the next slot, or null when the event is dropped. */
static raw_event_t* claim_slot(int* pid)
{
    pthread_mutex_lock(&mutex);
    /* The event is dropped when recording is stopped, when the buffer is full (until a flush swaps
       in an empty one), or when no buffers were allocated. */
    if (is_tracing != 1 || event_count >= MTR_BUFFER_SIZE || !event_buffer) {
        pthread_mutex_unlock(&mutex);
        return NULL;
    }
    /* The index is reserved under the mutex, so concurrent recorders never share a slot; the slot
       is filled after the lock is released. */
    raw_event_t* ev = &event_buffer[event_count++];
    if (!cur_process_id)
        cur_process_id = (int)getpid();
    *pid = cur_process_id;
    /* Counted before the mutex is released, so a flush that swaps buffers after this point waits
       for the fill. */
    pthread_mutex_lock(&event_mutex);
    ++events_in_progress;
    pthread_mutex_unlock(&event_mutex);
    pthread_mutex_unlock(&mutex);
    return ev;
}

static void release_slot(void)
{
    pthread_mutex_lock(&event_mutex);
    --events_in_progress;
    pthread_mutex_unlock(&event_mutex);
}

void internal_mtr_raw_event(const char* category, const char* name, char ph, void* id)
{
    int pid = 0;
    raw_event_t* ev = claim_slot(&pid);
    if (!ev)
        return;
    double now = mtr_time_s();
    ev->name = name;
    ev->cat = category;
    ev->id = id;
    ev->ph = ph;
    ev->pid = pid;
    ev->tid = get_cur_thread_id();
    ev->arg_type = MTR_ARG_TYPE_NONE;
    ev->arg_name = NULL;
    /* For an 'X' event, id points to its start time in seconds as a double. Example: a start of
       2.0 with now at 2.0015 gives ts 2000000 and a duration of 1500. */
    if (ph == 'X' && id) {
        double t0 = *(const double*)id;
        ev->ts = (int64_t)(t0 * 1000000);
        ev->a_double = (now - t0) * 1000000;
    } else {
        ev->ts = (int64_t)(now * 1000000);
        ev->a_double = 0;
    }
    release_slot();
}

void internal_mtr_raw_event_arg(const char* category, const char* name, char ph, void* id,
                                mtr_arg_type arg_type, const char* arg_name, void* arg_value)
{
    int pid = 0;
    raw_event_t* ev = claim_slot(&pid);
    if (!ev)
        return;
    double now = mtr_time_s();
    ev->name = name;
    ev->cat = category;
    ev->id = id;
    ev->ph = ph;
    ev->pid = pid;
    ev->tid = get_cur_thread_id();
    ev->ts = (int64_t)(now * 1000000);
    ev->arg_name = arg_name;
    ev->arg_type = arg_type;
    switch (arg_type) {
    case MTR_ARG_TYPE_INT:
        /* The integer travels in the pointer value itself. */
        ev->a_int = (int)(intptr_t)arg_value;
        break;
    case MTR_ARG_TYPE_STRING_CONST:
        ev->a_str = (const char*)arg_value;
        if (!ev->a_str)
            ev->arg_type = MTR_ARG_TYPE_NONE;
        break;
    /* The copy belongs to the event and is freed by flush_impl or mtr_shutdown. A null value or a
       failed copy drops the argument. */
    case MTR_ARG_TYPE_STRING_COPY:
        ev->a_str = arg_value ? strdup((const char*)arg_value) : NULL;
        if (!ev->a_str)
            ev->arg_type = MTR_ARG_TYPE_NONE;
        break;
    default:
        ev->arg_type = MTR_ARG_TYPE_NONE;
        ev->a_str = NULL;
        break;
    }
    release_slot();
}

/* ---- flushing ---- */

static int duration_to_int(double us)
{
    /* Clamps to int. NaN fails this test, and since NaN < 0 is false it yields 0. Example: 3e9
       yields INT_MAX. */
    if (!(us > (double)INT_MIN)) /* also NaN */
        return us < 0 ? INT_MIN : 0;
    if (us >= (double)INT_MAX)
        return INT_MAX;
    return (int)us;
}

static void write_event(FILE* out, const raw_event_t* ev, int64_t offset, int is_first)
{
    char arg_text[1024];
    char id_text[256];
    char line[1024];

    arg_text[0] = '\0';
    switch (ev->arg_type) {
    case MTR_ARG_TYPE_INT:
        snprintf(arg_text, sizeof(arg_text), "\"%s\":%i", ev->arg_name, ev->a_int);
        break;
    case MTR_ARG_TYPE_STRING_CONST:
        snprintf(arg_text, sizeof(arg_text), "\"%s\":\"%s\"", ev->arg_name, ev->a_str);
        break;
    case MTR_ARG_TYPE_STRING_COPY:
        /* A copied string longer than MTR_MAX_COPIED_STRING is cut to that many characters. */
        if (strlen(ev->a_str) > MTR_MAX_COPIED_STRING)
            snprintf(arg_text, sizeof(arg_text), "\"%s\":\"%.*s\"", ev->arg_name, MTR_MAX_COPIED_STRING, ev->a_str);
        else
            snprintf(arg_text, sizeof(arg_text), "\"%s\":\"%s\"", ev->arg_name, ev->a_str);
        break;
    default:
        break;
    }

    id_text[0] = '\0';
    /* The id serves two purposes: for S, T and F it is printed as a 32-bit hex id; for X its
       presence means a_double holds a duration. */
    if (ev->id) {
        switch (ev->ph) {
        case 'S':
        case 'T':
        case 'F':
            snprintf(id_text, sizeof(id_text), ",\"id\":\"0x%08x\"", (unsigned)(uint32_t)(uintptr_t)ev->id);
            break;
        case 'X':
            snprintf(id_text, sizeof(id_text), ",\"dur\":%i", duration_to_int(ev->a_double));
            break;
        default:
            break;
        }
    }

    int len = snprintf(line, sizeof(line),
                       "%s{\"cat\":\"%s\",\"pid\":%i,\"tid\":%i,\"ts\":%lld,\"ph\":\"%c\",\"name\":\"%s\",\"args\":{%s}%s}",
                       is_first ? "" : ",\n", ev->cat, ev->pid, ev->tid, (long long)(ev->ts - offset), ev->ph,
                       ev->name, arg_text, id_text);
    if (len < 0)
        return;
    /* snprintf returns the length it wanted; clamping keeps fwrite inside line, so an over-long
       event is cut short. */
    if (len > (int)sizeof(line) - 1)
        len = (int)sizeof(line) - 1;
    fwrite(line, 1, (size_t)len, out);
}

static void flush_impl(int is_last, int wait_for_running)
{
    pthread_mutex_lock(&mutex);
    /* With wait_for_running, it yields with the mutex released until the running flush ends. */
    while (wait_for_running && flush_running) {
        pthread_mutex_unlock(&mutex);
        sched_yield();
        pthread_mutex_lock(&mutex);
    }
    /* No file or no buffers: nothing was recorded and nothing may be written. */
    if (is_flushing || !f || !event_buffer) {
        pthread_mutex_unlock(&mutex);
        return;
    }
    is_flushing = 1;
    flush_running = 1;
    /* The swap happens under the mutex: recorders go on into the emptied buffer while this one is
       written. */
    int n = event_count;
    raw_event_t* tmp = event_buffer;
    event_buffer = flush_buffer;
    flush_buffer = tmp;
    event_count = 0;
    /* Every slot handed out before the swap must be complete before it is read. */
    wait_events_complete();
    FILE* out = f;
    raw_event_t* events = flush_buffer;
    int64_t offset = time_offset;
    pthread_mutex_unlock(&mutex);

    /* Written without the lock, using the file and offset read above. */
    for (int i = 0; i < n; ++i) {
        raw_event_t* ev = &events[i];
        write_event(out, ev, offset, first_line);
        first_line = 0;
        /* Copied strings are freed as they are written, so the buffer comes back empty of owned
           memory. */
        if (ev->arg_type == MTR_ARG_TYPE_STRING_COPY) {
            free((void*)ev->a_str);
            ev->a_str = NULL;
            ev->arg_type = MTR_ARG_TYPE_NONE;
        }
    }

    pthread_mutex_lock(&mutex);
    /* A last flush leaves is_flushing at 1, so later calls return at the check above. */
    is_flushing = is_last;
    flush_running = 0;
    pthread_mutex_unlock(&mutex);
}

void mtr_flush_with_state(int is_last)
{
    flush_impl(is_last, 0);
}

void mtr_flush(void)
{
    flush_impl(0, 0);
}

/* ---- string pool ---- */

const char* mtr_pool_string(const char* str)
{
    /* A null input gets the fixed "string pool full" text. */
    if (!str)
        return "string pool full";
    const char* result = "string pool full";
    pthread_mutex_lock(&mutex);
    /* Slots fill in order, so the first empty slot ends the search. An equal string returns the
       existing copy; a full pool or a failed strdup returns the fixed text. */
    for (int i = 0; i < MTR_STRING_POOL_SIZE; ++i) {
        if (!str_pool[i]) {
            str_pool[i] = strdup(str);
            if (str_pool[i])
                result = str_pool[i];
            break;
        }
        if (strcmp(str, str_pool[i]) == 0) {
            result = str_pool[i];
            break;
        }
    }
    pthread_mutex_unlock(&mutex);
    return result;
}

/* ---- Ctrl-C ---- */

static void sigint_handler(int sig)
{
    (void)sig;
    /* Only while recording are the remaining events and the footer written; the exit with status 1
       happens in every case. */
    if (__atomic_load_n(&is_tracing, __ATOMIC_RELAXED)) {
        puts("Ctrl-C detected! Flushing trace and shutting down.\n");
        pthread_mutex_lock(&mutex);
        is_tracing = 0;
        pthread_mutex_unlock(&mutex);
        flush_impl(1, 1);
        pthread_mutex_lock(&mutex);
        FILE* out = f;
        f = NULL;
        pthread_mutex_unlock(&mutex);
        if (out) {
            fwrite(k_footer, 1, sizeof(k_footer) - 1, out);
            fclose(out);
        }
    }
    exit(1);
}

void mtr_register_sigint_handler(void)
{
    struct sigaction action;
    struct sigaction previous;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sigint_handler;
    sigemptyset(&action.sa_mask);
    /* If SIGINT was ignored before, the previous setting is put back, so the handler stays
       installed only when Ctrl-C was not ignored. */
    if (sigaction(SIGINT, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
        sigaction(SIGINT, &previous, NULL);
}
