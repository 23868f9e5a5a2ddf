/* fail_malloc.c: an allocator put in front of the C library's with
 * LD_PRELOAD, for tests of allocation failures.  While armed it numbers the
 * allocations, makes the one numbered `fail_at` return null, and remembers
 * every block it handed out that has not been freed since. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);

static int armed;
static long calls;    /* allocations numbered since arming */
static long fail_at;  /* the one that fails; 0 for none */

/* Blocks handed out while armed and not freed since: an open-addressed set. */
#define LIVE_SLOTS (1 << 16)
static void* live[LIVE_SLOTS];
static long live_count;
static int live_overflow;
#define TOMBSTONE ((void*)1)

/* dlsym allocates before the next allocator is known; it gets this. */
static char bootstrap[8192];
static size_t bootstrap_used;

static int from_bootstrap(const void* p) {
    return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void resolve(void) {
    static int resolving;
    if (next_free != NULL || resolving) return;
    resolving = 1;
    /* The object-pointer stores are how POSIX has dlsym's result become a
     * function pointer. */
    *(void**)&next_malloc = dlsym(RTLD_NEXT, "malloc");
    *(void**)&next_calloc = dlsym(RTLD_NEXT, "calloc");
    *(void**)&next_realloc = dlsym(RTLD_NEXT, "realloc");
    *(void**)&next_free = dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

static size_t slot_of(const void* p) { return (size_t)(((uintptr_t)p >> 4) * 2654435761u) % LIVE_SLOTS; }

static void live_add(void* p) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < LIVE_SLOTS; ++n, i = (i + 1) % LIVE_SLOTS) {
        if (live[i] == NULL || live[i] == TOMBSTONE) {
            live[i] = p;
            ++live_count;
            return;
        }
    }
    live_overflow = 1;
}

static void live_remove(void* p) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < LIVE_SLOTS && live[i] != NULL; ++n, i = (i + 1) % LIVE_SLOTS) {
        if (live[i] == p) {
            live[i] = TOMBSTONE;
            --live_count;
            return;
        }
    }
}

/* True when this allocation is the one to fail. */
static int fails_now(void) {
    if (!armed) return 0;
    ++calls;
    if (calls != fail_at) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) {
    resolve();
    if (next_malloc == NULL) return NULL;
    if (fails_now()) return NULL;
    void* p = next_malloc(size);
    if (armed && p != NULL) live_add(p);
    return p;
}

void* calloc(size_t n, size_t size) {
    resolve();
    if (next_calloc == NULL) {
        size_t bytes = (n * size + 15) & ~(size_t)15;
        if (bootstrap_used + bytes > sizeof bootstrap) return NULL;
        void* p = bootstrap + bootstrap_used;
        bootstrap_used += bytes;
        return p; /* static storage starts zeroed */
    }
    if (fails_now()) return NULL;
    void* p = next_calloc(n, size);
    if (armed && p != NULL) live_add(p);
    return p;
}

void* realloc(void* old, size_t size) {
    resolve();
    if (next_realloc == NULL) return NULL;
    if (fails_now()) return NULL;
    void* p = next_realloc(old, size);
    if (armed && p != NULL) {
        if (old != NULL) live_remove(old);
        live_add(p);
    }
    return p;
}

void free(void* p) {
    if (p == NULL || from_bootstrap(p)) return;
    resolve();
    if (armed) live_remove(p);
    next_free(p);
}

/* Starts numbering allocations; allocation `n` fails (none for 0). */
void fail_malloc_arm(long n) {
    resolve();
    calls = 0;
    fail_at = n;
    memset(live, 0, sizeof live);
    live_count = 0;
    live_overflow = 0;
    armed = 1;
}

/* Stops numbering; gives how many allocations there were and how many of
 * their blocks are still held (-1 when there were too many to follow). */
void fail_malloc_disarm(long* allocations, long* still_held) {
    armed = 0;
    *allocations = calls;
    *still_held = live_overflow ? -1 : live_count;
}
