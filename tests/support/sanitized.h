// QX_TEST_SANITIZED is defined where the tests are built with the address or
// thread sanitizer, which change what a program's memory and address space
// say: the checks that measure them are left out there.
#ifndef QX_TESTS_SUPPORT_SANITIZED_H
#define QX_TESTS_SUPPORT_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_TEST_SANITIZED 1
#endif
#endif

#endif  // QX_TESTS_SUPPORT_SANITIZED_H
