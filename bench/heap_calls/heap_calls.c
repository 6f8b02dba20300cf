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

static uint64_t early;
/* Calls before the file is mapped count here, and are not reported. */
static uint64_t* counter = &early;

static void count(void) { __atomic_fetch_add(__atomic_load_n(&counter, __ATOMIC_ACQUIRE), 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void mapCounter(void) {
    const char* path = getenv("TAVLINK_HEAP_CALLS");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* area = MAP_FAILED;
    if (ftruncate(fd, (off_t)sizeof(uint64_t)) == 0) {
        area = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (area != MAP_FAILED) __atomic_store_n(&counter, (uint64_t*)area, __ATOMIC_RELEASE);
}

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
    count();
    return __libc_calloc(count_, size);
}

void* realloc(void* block, size_t size) {
    if (size > 0) count();
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    count();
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
