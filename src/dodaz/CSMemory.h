/*
 * Allocation primitives of the library. They never return null: running out of
 * memory throws operating-system error ENOMEM. Blocks are freed with free().
 * Thread-safe.
 */
#pragma once

#include <cstddef>

void *cs_malloc(size_t size);
/* Resizes *block and stores the new address there; *block is kept on failure. */
void cs_realloc(void **block, size_t size);

template <class T> void cs_realloc(T **block, size_t size) {
    void *p = *block;
    cs_realloc(&p, size);
    *block = static_cast<T *>(p);
}
