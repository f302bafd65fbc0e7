/*
 * Basic definitions shared by the whole foundation library: fixed limits of the
 * platform and clang's thread-safety annotations, which let the compiler check
 * that every field marked CS_GUARDED_BY is only touched with its lock held.
 * Nothing here owns anything; it is safe to include from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Longest path the system builds or accepts, terminator included (bytes). */
constexpr size_t CS_PATH_MAX = 4096;

#if defined(__clang__)
#define CS_TSA(x) __attribute__((x))
#else
#define CS_TSA(x)
#endif

#define CS_CAPABILITY(x) CS_TSA(capability(x))
#define CS_SCOPED_CAPABILITY CS_TSA(scoped_lockable)
#define CS_GUARDED_BY(x) CS_TSA(guarded_by(x))
#define CS_PT_GUARDED_BY(x) CS_TSA(pt_guarded_by(x))
#define CS_ACQUIRE(...) CS_TSA(acquire_capability(__VA_ARGS__))
#define CS_RELEASE(...) CS_TSA(release_capability(__VA_ARGS__))
#define CS_REQUIRES(...) CS_TSA(requires_capability(__VA_ARGS__))
#define CS_EXCLUDES(...) CS_TSA(locks_excluded(__VA_ARGS__))
#define CS_ACQUIRED_AFTER(...) CS_TSA(acquired_after(__VA_ARGS__))
#define CS_NO_THREAD_SAFETY_ANALYSIS CS_TSA(no_thread_safety_analysis)

#define CS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
