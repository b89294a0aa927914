/*
 * Draws test pictures through DRM on the handset's displays. draw_test_picture paints a 1080×2280
 * dumb buffer, shows it on the first CRTC and plane with an atomic plane update, and marks it
 * dirty. It leaves the card's fd and the framebuffer in TestPicture. draw_second_screen reuses
 * that fd: it finds the DisplayPort connector, picks its preferred mode, paints a buffer of that
 * size, and commits a full modeset on the second CRTC and plane. stop_second_screen commits the
 * same properties as zeros to turn that output off. properties() maps property names to the ids
 * that atomic commits need.
 */
#include "draw_test_picture.h"

#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <vector>

namespace vesk::handset {

namespace {

// The panel's size in pixels, used both for the buffer and for the pattern's geometry.
constexpr uint32_t W = 1080, H = 2280;

std::map<std::string, uint32_t> properties(User &u, int fd, uint32_t obj, uint32_t type)
{
	std::map<std::string, uint32_t> out;
	struct drm_mode_obj_get_properties p = {};
	p.obj_id = obj;
	p.obj_type = type;
	if (u.ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p))
		return out;
	// The first ioctl only returns the property count. The second fills ids and values, and the
	// values themselves are not used.
	std::vector<uint32_t> ids(p.count_props);
	std::vector<uint64_t> values(p.count_props);
	p.props_ptr = (uintptr_t)ids.data();
	p.prop_values_ptr = (uintptr_t)values.data();
	if (u.ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p))
		return out;
	for (uint32_t id : ids) {
		struct drm_mode_get_property gp = {};
		gp.prop_id = id;
		if (!u.ioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &gp))
			out[gp.name] = id;
	}
	return out;
}

std::string failed(const char *what, long err)
{
	return std::string(what) + " failed (" + std::to_string(err) + ")";
}

} // namespace

// Eight colour bars over the top half, a grey ramp below, a white border.
uint32_t test_picture_pixel(uint32_t x, uint32_t y)
{
	static const uint32_t bars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
					 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
	// A 4-pixel white frame sits inside the picture; the bars and ramp only fill what lies within
	// it.
	if (x < 4 || y < 4 || x >= W - 4 || y >= H - 4)
		return 0xffffff;
	// Bar index x*8/W runs from 0 to 7 across the width; for example, x = 540 gives bar 4,
	// magenta.
	if (y < H / 2)
		return bars[x * 8 / W];
	// The ramp runs from 0 at the left edge to 255 at x = W−1 = 1079.
	uint32_t g = x * 255 / (W - 1);
	return g << 16 | g << 8 | g;
}

std::string draw_test_picture(User &u, TestPicture *out)
{
	int fd = u.open("/dev/dri/card0", O_RDWR);
	if (fd < 0)
		return failed("open /dev/dri/card0", fd);
	// The fd is stored before any later step can fail, so the caller receives it on failure too.
	out->fd = fd;
	struct drm_set_client_cap cap = {DRM_CLIENT_CAP_ATOMIC, 1};
	if (long e = u.ioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap))
		return failed("DRM_CLIENT_CAP_ATOMIC", e);

	struct drm_mode_create_dumb c = {};
	c.width = W;
	c.height = H;
	c.bpp = 32;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &c))
		return failed("CREATE_DUMB", e);
	struct drm_mode_map_dumb m = {};
	m.handle = c.handle;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m))
		return failed("MAP_DUMB", e);
	void *addr = nullptr;
	if (int e = u.mmap(fd, c.size, PROT_READ | PROT_WRITE, (loff_t)m.offset, &addr))
		return failed("mmap", e);
	auto *px = static_cast<uint32_t *>(addr);
	// Rows are pitch bytes apart, which can exceed W × 4, so each row's start is computed from
	// pitch / 4 pixels.
	for (uint32_t y = 0; y < H; y++)
		for (uint32_t x = 0; x < W; x++)
			px[y * (c.pitch / 4) + x] = test_picture_pixel(x, y);

	struct drm_mode_fb_cmd2 f = {};
	f.width = W;
	f.height = H;
	f.pixel_format = DRM_FORMAT_XRGB8888;
	f.handles[0] = c.handle;
	f.pitches[0] = c.pitch;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_ADDFB2, &f))
		return failed("ADDFB2", e);
	out->fb_id = f.fb_id;

	// CRTC 0 and the first plane are the panel's
	struct drm_mode_card_res res = {};
	// The first call only returns counts and the second fills just the CRTC ids. Resetting res
	// first zeroes the other counts, so the kernel writes no other arrays.
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res); e || !res.count_crtcs)
		return failed("GETRESOURCES", e);
	std::vector<uint32_t> crtcs(res.count_crtcs);
	res = {};
	res.count_crtcs = (uint32_t)crtcs.size();
	res.crtc_id_ptr = (uintptr_t)crtcs.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res); e || !crtcs[0])
		return failed("GETRESOURCES", e);
	uint32_t crtc = crtcs[0];
	struct drm_mode_get_plane_res pr = {};
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pr); e || !pr.count_planes)
		return failed("GETPLANERESOURCES", e);
	std::vector<uint32_t> planes(pr.count_planes);
	pr.plane_id_ptr = (uintptr_t)planes.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pr); e || !planes[0])
		return failed("GETPLANERESOURCES", e);
	uint32_t plane = planes[0];

	auto p = properties(u, fd, plane, DRM_MODE_OBJECT_PLANE);
	// SRC_* values are 16.16 fixed point, so the whole buffer is shifted left by 16, while CRTC_*
	// are plain pixels. The commit carries no ALLOW_MODESET flag, so it only updates the plane on
	// the CRTC as it is already set up.
	const std::pair<const char *, uint64_t> values[] = {
		{"FB_ID", f.fb_id}, {"CRTC_ID", crtc}, {"SRC_X", 0}, {"SRC_Y", 0},
		{"SRC_W", uint64_t(W) << 16}, {"SRC_H", uint64_t(H) << 16}, {"CRTC_X", 0}, {"CRTC_Y", 0},
		{"CRTC_W", W}, {"CRTC_H", H},
	};
	std::vector<uint32_t> ids;
	std::vector<uint64_t> vals;
	for (const auto &[name, v] : values) {
		// A name the plane lacks maps to id 0 here through operator[].
		ids.push_back(p[name]);
		vals.push_back(v);
	}
	uint32_t count = (uint32_t)ids.size();
	struct drm_mode_atomic req = {};
	req.count_objs = 1;
	req.objs_ptr = (uintptr_t)&plane;
	req.count_props_ptr = (uintptr_t)&count;
	req.props_ptr = (uintptr_t)ids.data();
	req.prop_values_ptr = (uintptr_t)vals.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &req))
		return failed("atomic commit", e);

	// A client that draws into the scanned-out buffer says so.
	struct drm_clip_rect clip = {0, 0, (unsigned short)W, (unsigned short)H};
	struct drm_mode_fb_dirty_cmd d = {};
	d.fb_id = f.fb_id;
	d.num_clips = 1;
	d.clips_ptr = (uintptr_t)&clip;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &d))
		return failed("DIRTYFB", e);
	return {};
}

// A blue-to-orange diagonal wash with a white frame and a centre cross.
uint32_t second_screen_pixel(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
	// The white frame is 8 pixels wide, and the cross is a pair of 4-pixel lines through the
	// centre.
	if (x < 8 || y < 8 || x >= w - 8 || y >= h - 8)
		return 0xffffff;
	if ((x >= w / 2 - 2 && x < w / 2 + 2) || (y >= h / 2 - 2 && y < h / 2 + 2))
		return 0xffffff;
	// t averages the horizontal and vertical fractions, 0 at the top left to near 255 at the
	// bottom right. For example, with w = 1920 and h = 1080, x = 480 and y = 270 give t = 63,
	// colour 0x3f47c0.
	uint32_t t = (x * 255 / w + y * 255 / h) / 2;
	return t << 16 | (t / 2 + 40) << 8 | (255 - t);
}

namespace {

// DP-1 and the second CRTC and plane that drive it; empty when the card has
// no DisplayPort output (*dp zero), else what failed.
struct SecondScreen {
	uint32_t connector = 0, crtc = 0, plane = 0;
	struct drm_mode_get_connector info = {};
};

std::string find_second_screen(User &u, int fd, SecondScreen *dp)
{
	*dp = {};
	struct drm_mode_card_res res = {};
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res))
		return failed("GETRESOURCES", e);
	// A card with fewer than two CRTCs or connectors is treated as having no DisplayPort output,
	// which is not an error.
	if (res.count_crtcs < 2 || res.count_connectors < 2)
		return {};
	std::vector<uint32_t> crtcs(res.count_crtcs), connectors(res.count_connectors);
	res = {};
	res.count_crtcs = (uint32_t)crtcs.size();
	res.crtc_id_ptr = (uintptr_t)crtcs.data();
	res.count_connectors = (uint32_t)connectors.size();
	res.connector_id_ptr = (uintptr_t)connectors.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res))
		return failed("GETRESOURCES", e);
	// The first connector of DisplayPort type is taken. Its first GETCONNECTOR result is kept for
	// draw_second_screen, and at that point it holds counts but no mode list.
	for (uint32_t id : connectors) {
		struct drm_mode_get_connector c = {};
		c.connector_id = id;
		if (u.ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c) == 0 && c.connector_type == DRM_MODE_CONNECTOR_DisplayPort) {
			dp->connector = id;
			dp->info = c;
			break;
		}
	}
	if (!dp->connector)
		return {};
	struct drm_mode_get_plane_res pr = {};
	// Unlike too few CRTCs, fewer than two planes is a failure; the error code is then 0.
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pr); e || pr.count_planes < 2)
		return failed("GETPLANERESOURCES", e);
	std::vector<uint32_t> planes(pr.count_planes);
	pr.plane_id_ptr = (uintptr_t)planes.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &pr))
		return failed("GETPLANERESOURCES", e);
	// The second CRTC and the second plane are assumed to drive DisplayPort, and the second CRTC
	// was already checked to exist.
	dp->crtc = crtcs[1];
	dp->plane = planes[1];
	return {};
}

// One atomic modeset of DP-1's connector, CRTC and plane properties.
std::string commit_second_screen(User &u, int fd, const SecondScreen &dp, std::vector<uint64_t> connector_vals,
				 std::vector<uint64_t> crtc_vals, std::vector<uint64_t> plane_vals, const char *what)
{
	auto cp = properties(u, fd, dp.crtc, DRM_MODE_OBJECT_CRTC);
	auto pp = properties(u, fd, dp.plane, DRM_MODE_OBJECT_PLANE);
	auto np = properties(u, fd, dp.connector, DRM_MODE_OBJECT_CONNECTOR);
	std::vector<uint32_t> objs = {dp.connector, dp.crtc, dp.plane};
	// counts gives, per object, how many of the ids and vals that follow belong to it: 1
	// connector, 2 CRTC and 10 plane properties. Callers must pass value vectors of exactly these
	// sizes, in the order of ids.
	std::vector<uint32_t> counts = {1, 2, 10};
	std::vector<uint32_t> ids = {np["CRTC_ID"], cp["MODE_ID"], cp["ACTIVE"], pp["FB_ID"], pp["CRTC_ID"],
				     pp["SRC_X"], pp["SRC_Y"], pp["SRC_W"], pp["SRC_H"], pp["CRTC_X"], pp["CRTC_Y"],
				     pp["CRTC_W"], pp["CRTC_H"]};
	std::vector<uint64_t> vals = connector_vals;
	vals.insert(vals.end(), crtc_vals.begin(), crtc_vals.end());
	vals.insert(vals.end(), plane_vals.begin(), plane_vals.end());
	struct drm_mode_atomic req = {};
	// ALLOW_MODESET is needed because the commit changes the connector's CRTC, the CRTC's mode and
	// whether it is active.
	req.flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
	req.count_objs = (uint32_t)objs.size();
	req.objs_ptr = (uintptr_t)objs.data();
	req.count_props_ptr = (uintptr_t)counts.data();
	req.props_ptr = (uintptr_t)ids.data();
	req.prop_values_ptr = (uintptr_t)vals.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &req))
		return failed(what, e);
	return {};
}

} // namespace

std::string draw_second_screen(User &u, const TestPicture &card, bool *shown, std::string *mode_name)
{
	int fd = card.fd;
	*shown = false;
	SecondScreen dp;
	if (std::string e = find_second_screen(u, fd, &dp); !e.empty() || !dp.connector)
		return e;
	struct drm_mode_get_connector c = dp.info;
	uint32_t connector = dp.connector;
	// Connection value 1 means connected. A disconnected monitor, or one with no modes, returns
	// success with *shown still false.
	if (c.connection != 1 || !c.count_modes)
		return {};
	std::vector<struct drm_mode_modeinfo> modes(c.count_modes);
	uint32_t count = c.count_modes;
	// Only count_modes and modes_ptr are set on the second call, so the kernel copies out just the
	// mode list.
	c = {};
	c.connector_id = connector;
	c.count_modes = count;
	c.modes_ptr = (uintptr_t)modes.data();
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c))
		return failed("GETCONNECTOR", e);
	// The first mode flagged preferred is used, otherwise the first in the list.
	struct drm_mode_modeinfo mode = modes[0];
	for (const auto &m : modes)
		if (m.type & DRM_MODE_TYPE_PREFERRED) {
			mode = m;
			break;
		}

	uint32_t crtc = dp.crtc;
	uint32_t w = mode.hdisplay, h = mode.vdisplay;

	struct drm_mode_create_dumb d = {};
	d.width = w;
	d.height = h;
	d.bpp = 32;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &d))
		return failed("CREATE_DUMB", e);
	struct drm_mode_map_dumb m = {};
	m.handle = d.handle;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m))
		return failed("MAP_DUMB", e);
	void *addr = nullptr;
	if (int e = u.mmap(fd, d.size, PROT_READ | PROT_WRITE, (loff_t)m.offset, &addr))
		return failed("mmap", e);
	auto *px = static_cast<uint32_t *>(addr);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			px[y * (d.pitch / 4) + x] = second_screen_pixel(x, y, w, h);
	struct drm_mode_fb_cmd2 f = {};
	f.width = w;
	f.height = h;
	f.pixel_format = DRM_FORMAT_XRGB8888;
	f.handles[0] = d.handle;
	f.pitches[0] = d.pitch;
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_ADDFB2, &f))
		return failed("ADDFB2", e);

	// The atomic MODE_ID property takes the mode as a blob id rather than the structure itself.
	struct drm_mode_create_blob blob = {};
	blob.data = (uintptr_t)&mode;
	blob.length = sizeof(mode);
	if (long e = u.ioctl(fd, DRM_IOCTL_MODE_CREATEPROPBLOB, &blob))
		return failed("CREATEPROPBLOB", e);

	// The connector is bound to the CRTC, and the mode blob is set with ACTIVE 1. The plane shows
	// the whole buffer at full size, with source sizes in 16.16 fixed point.
	if (std::string e = commit_second_screen(u, fd, dp, {crtc}, {blob.blob_id, 1},
						 {f.fb_id, crtc, 0, 0, uint64_t(w) << 16, uint64_t(h) << 16, 0, 0, w, h},
						 "DisplayPort modeset");
	    !e.empty())
		return e;
	*shown = true;
	*mode_name = std::string(mode.name) + "@" + std::to_string(mode.vrefresh);
	return {};
}

std::string stop_second_screen(User &u, const TestPicture &card)
{
	SecondScreen dp;
	if (std::string e = find_second_screen(u, card.fd, &dp); !e.empty() || !dp.connector)
		return e;
	// Zero values unbind the connector, clear MODE_ID and ACTIVE, and detach the plane's
	// framebuffer and CRTC. A card without a DisplayPort output returns success without a commit.
	return commit_second_screen(u, card.fd, dp, {0}, {0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
				    "DisplayPort off");
}

} // namespace vesk::handset
