#pragma once
// TDR_ADDRESS_SANITIZER: built with AddressSanitizer, whose allocator owns
// the heap. glibc's own allocator then never starts, and tuning or trimming
// it (mallopt, malloc_trim) from a thread other than the main one starts it
// there, which glibc's end of that thread then takes apart a second time
// ("malloc assertion failure in __malloc_arena_thread_freeres"). Such calls
// are pointless under the sanitizer and left out.

#if defined(__SANITIZE_ADDRESS__)
#define TDR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TDR_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TDR_ADDRESS_SANITIZER
#define TDR_ADDRESS_SANITIZER 0
#endif
