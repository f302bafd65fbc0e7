/*
 * Wraps malloc and realloc so callers never get null: a zero size is raised to one byte, and a
 * failed allocation throws ENOMEM.
 */
#include "CSMemory.h"
#include "CSException.h"

#include <cerrno>
#include <cstdlib>

void *cs_malloc(size_t size) {
    void *block = malloc(size ? size : 1);
    if (!block)
        CSException::throwOSError("cs_malloc", __FILE__, __LINE__, ENOMEM);
    return block;
}

void cs_realloc(void **block, size_t size) {
    void *p = realloc(*block, size ? size : 1);
    if (!p)
        CSException::throwOSError("cs_realloc", __FILE__, __LINE__, ENOMEM);
    *block = p;
}
