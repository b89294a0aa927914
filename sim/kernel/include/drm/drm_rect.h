/*
 * Integer rectangle helpers. A rect is stored as two corners, and its width and height are derived
 * as differences. The inline helpers build, compare, shift and test rects, while intersection,
 * scaled clipping and scale-factor calculation are declared for out-of-line code.
 */
#pragma once
#include <linux/types.h>

/* A rectangle, x2/y2 exclusive; plane sources are in 16.16 fixed point. */
struct drm_rect {
	int x1, y1, x2, y2;
};

#define DRM_RECT_FMT "%dx%d%+d%+d"
#define DRM_RECT_ARG(r) drm_rect_width(r), drm_rect_height(r), (r)->x1, (r)->y1

/* drm_rect_init(&r, 10, 20, 100, 50) stores x1=10, y1=20, x2=110, y2=70; a negative width or
   height yields x2 < x1 or y2 < y1. */
static inline void drm_rect_init(struct drm_rect *r, int x, int y, int width, int height)
{
	r->x1 = x;
	r->y1 = y;
	r->x2 = x + width;
	r->y2 = y + height;
}
static inline int drm_rect_width(const struct drm_rect *r) { return r->x2 - r->x1; }
static inline int drm_rect_height(const struct drm_rect *r) { return r->y2 - r->y1; }
/* Empty or inverted rects, with a width or height of zero or less, count as not visible. */
static inline bool drm_rect_visible(const struct drm_rect *r)
{
	return drm_rect_width(r) > 0 && drm_rect_height(r) > 0;
}
static inline bool drm_rect_equals(const struct drm_rect *a, const struct drm_rect *b)
{
	return a->x1 == b->x1 && a->x2 == b->x2 && a->y1 == b->y1 && a->y2 == b->y2;
}
static inline void drm_rect_translate(struct drm_rect *r, int dx, int dy)
{
	r->x1 += dx;
	r->y1 += dy;
	r->x2 += dx;
	r->y2 += dy;
}
bool drm_rect_intersect(struct drm_rect *r, const struct drm_rect *clip);
bool drm_rect_clip_scaled(struct drm_rect *src, struct drm_rect *dst, const struct drm_rect *clip);
int drm_rect_calc_hscale(const struct drm_rect *src, const struct drm_rect *dst, int min_hscale,
			 int max_hscale);
int drm_rect_calc_vscale(const struct drm_rect *src, const struct drm_rect *dst, int min_vscale,
			 int max_vscale);
