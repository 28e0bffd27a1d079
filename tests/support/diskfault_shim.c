/* A disk that fills up, for tests of a real process: preloaded with
 * LD_PRELOAD, it makes writes to files under one directory fail while a
 * control file says so, and lets them through again once the file is gone.
 *
 *   VANTOR_DISKFAULT_DIR  files whose path starts with this are affected
 *   VANTOR_DISKFAULT_CTL  control file; its first word chooses the fault:
 *                         "ENOSPC" (the disk is full) or "EIO" (the disk
 *                         fails); absent or anything else: no fault. A
 *                         number after the word lets that many more
 *                         affected calls of this process through first
 *                         ("ENOSPC 40": the disk fills up 40 writes later).
 *
 * Affected calls: write, pwrite, pwrite64, writev, pwritev, ftruncate,
 * fallocate, posix_fallocate, fsync and fdatasync. Memory-mapped writes
 * cannot be failed and pass as they are. Everything else (standard streams,
 * sockets, files elsewhere) is never touched.
 *
 * Built without sanitizers; a sanitized program that preloads it needs
 * ASAN_OPTIONS=verify_asan_link_order=0. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The errno to fail a call on `fd` with, or 0 to let it through. */
static int fault_for(int fd) {
    const char* dir = getenv("VANTOR_DISKFAULT_DIR");
    const char* ctl = getenv("VANTOR_DISKFAULT_CTL");
    if (!dir || !ctl || !*dir || fd < 0) return 0;
    int saved = errno;
    char word[16] = {0};
    int c = open(ctl, O_RDONLY | O_CLOEXEC);
    if (c < 0) {
        errno = saved;
        return 0;
    }
    char text[48] = {0};
    ssize_t n = read(c, text, sizeof text - 1);
    memcpy(word, text, sizeof word - 1);
    close(c);
    int err = 0;
    if (n > 0) {
        if (strncmp(word, "ENOSPC", 6) == 0) err = ENOSPC;
        else if (strncmp(word, "EIO", 3) == 0) err = EIO;
    }
    if (err) {
        char link[64], path[4096];
        static long passed = 0; /* affected calls let through so far */
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, path, sizeof path - 1);
        if (len < 0) err = 0;
        else {
            path[len] = '\0';
            if (strncmp(path, dir, strlen(dir)) != 0) err = 0;
        }
        const char* sp = strchr(text, ' ');
        if (err && sp) {
            long grace = strtol(sp + 1, NULL, 10);
            if (__atomic_fetch_add(&passed, 1, __ATOMIC_RELAXED) < grace) err = 0;
        }
    }
    errno = saved;
    return err;
}

#define NEXT(name) static __typeof__(name)* next_##name; \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

#define FAIL_IF(fd, ret) do { int e_ = fault_for(fd); if (e_) { errno = e_; return ret; } } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
    NEXT(write);
    FAIL_IF(fd, -1);
    return next_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    NEXT(pwrite);
    FAIL_IF(fd, -1);
    return next_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    NEXT(pwrite64);
    FAIL_IF(fd, -1);
    return next_pwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    NEXT(writev);
    FAIL_IF(fd, -1);
    return next_writev(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
    NEXT(pwritev);
    FAIL_IF(fd, -1);
    return next_pwritev(fd, iov, cnt, off);
}

int ftruncate(int fd, off_t len) {
    NEXT(ftruncate);
    FAIL_IF(fd, -1);
    return next_ftruncate(fd, len);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
    NEXT(fallocate);
    FAIL_IF(fd, -1);
    return next_fallocate(fd, mode, off, len);
}

int posix_fallocate(int fd, off_t off, off_t len) {
    NEXT(posix_fallocate);
    int e = fault_for(fd);
    if (e) return e; /* reports through the result, not errno */
    return next_posix_fallocate(fd, off, len);
}

int fsync(int fd) {
    NEXT(fsync);
    FAIL_IF(fd, -1);
    return next_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    FAIL_IF(fd, -1);
    return next_fdatasync(fd);
}
