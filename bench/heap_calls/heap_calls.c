/* Preloaded into the daemon by the guest benchmark: counts the heap
 * allocations the process makes (every call that can hand out a new block)
 * in a shared file named by TAVLINK_HEAP_CALLS, which the benchmark's client
 * reads around each phase. The blocks themselves come from the C library as
 * before. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

/* The file: the count, then a table of sizes asked for and how often, so a
 * phase's allocations can be told apart by size (the client copies the file
 * around each phase when asked to). */
enum { kSizes = 1024 };
struct SizeCount {
    uint64_t size;
    uint64_t calls;
};
struct Counts {
    uint64_t calls;
    struct SizeCount sizes[kSizes];
};

static struct Counts early;
/* Calls before the file is mapped count here, and are not reported. */
static struct Counts* counts = &early;

static void count(size_t size) {
    struct Counts* now = __atomic_load_n(&counts, __ATOMIC_ACQUIRE);
    __atomic_fetch_add(&now->calls, 1, __ATOMIC_RELAXED);
    const uint64_t key = (uint64_t)size + 1; /* 0 marks a free entry */
    for (unsigned i = 0, at = (unsigned)(key * 2654435761u) % kSizes; i < kSizes; ++i, at = (at + 1) % kSizes) {
        uint64_t seen = __atomic_load_n(&now->sizes[at].size, __ATOMIC_RELAXED);
        if (seen == 0) {
            uint64_t expected = 0;
            if (__atomic_compare_exchange_n(&now->sizes[at].size, &expected, key, 0, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                seen = key;
            } else {
                seen = expected;
            }
        }
        if (seen == key) {
            __atomic_fetch_add(&now->sizes[at].calls, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

__attribute__((constructor)) static void mapCounter(void) {
    const char* path = getenv("TAVLINK_HEAP_CALLS");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* area = MAP_FAILED;
    if (ftruncate(fd, (off_t)sizeof(struct Counts)) == 0) {
        area = mmap(NULL, sizeof(struct Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (area != MAP_FAILED) __atomic_store_n(&counts, (struct Counts*)area, __ATOMIC_RELEASE);
}

void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
    count(count_ * size);
    return __libc_calloc(count_, size);
}

void* realloc(void* block, size_t size) {
    if (size > 0) count(size);
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}
