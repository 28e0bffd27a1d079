// The reason a snapshot function gives its caller, written into the caller's
// buffer (nothing when the buffer is null or empty).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

__attribute__((format(printf, 3, 4))) inline void put_msg(char* msg, size_t size, const char* fmt, ...) {
    if (!msg || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, size, fmt, ap);
    va_end(ap);
}
