// Freestanding string and memory functions with standard C semantics, shared by
// the decompressor, the UEFI stub and the libraries. On the host the C library
// provides the same functions under the same names.
#ifndef TALIX_STRING_H
#define TALIX_STRING_H

#include <stddef.h>

#ifdef TALIX_HOST
#include <string.h>
#else
extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
}
#endif

#endif
