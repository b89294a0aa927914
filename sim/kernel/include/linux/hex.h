#pragma once

/* The value of one hexadecimal digit, or -1 for any other character. */
int hex_to_bin(unsigned char ch);
/* Decodes count bytes from 2 * count digits; -EINVAL on a non-digit. */
int hex2bin(unsigned char *dst, const char *src, size_t count);
