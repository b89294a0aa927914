/*
 * min, max, min3 and clamp as constexpr templates whose result has the common type of their
 * arguments. Alongside them are the _t macros, which cast every operand to one named type before
 * comparing.
 */
#pragma once
#include <type_traits>

/* Functions, not macros, so that host headers using min/max keep working. */
template <typename A, typename B> constexpr std::common_type_t<A, B> min(A a, B b)
{
	return a < b ? a : b;
}
template <typename A, typename B> constexpr std::common_type_t<A, B> max(A a, B b)
{
	return a > b ? a : b;
}
template <typename A, typename B, typename C> constexpr auto min3(A a, B b, C c)
{
	return min(min(a, b), c);
}
template <typename V, typename L, typename H> constexpr auto clamp(V v, L lo, H hi)
{
	/* Expects lo <= hi; e.g. clamp(12, 0, 10) is min(max(12, 0), 10) = 10. */
	return min(max(v, lo), hi);
}
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#define clamp_val(v, lo, hi) clamp_t(decltype(v), v, lo, hi)
/* Defined after the template, so every later function-like use of min3 expands to nested min
   calls. */
#define min3(x, y, z) min(min(x, y), z)
