// QZ_THREAD_SANITIZER: 1 when built with ThreadSanitizer, else 0. Code whose
// ordering rests on fences (which the sanitizer does not model) carries the
// ordering on each access instead under it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QZ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_THREAD_SANITIZER 1
#endif
#endif
#ifndef QZ_THREAD_SANITIZER
#define QZ_THREAD_SANITIZER 0
#endif
