// A user-space program drawing through /dev/dri/card0: dumb buffers,
// framebuffers, atomic commits, page flips, dirty rectangles and events,
// with the real uapi structures and ioctl numbers.
#pragma once

#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>

#include "fs/user.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vesk::test {

// handle is valid only on the file that created it; pitch is bytes per row; pixels is the caller's
// mapping of all size bytes.
struct DumbBuffer {
	uint32_t handle = 0;
	uint32_t pitch = 0;
	uint64_t size = 0;
	uint32_t fb_id = 0;
	uint32_t *pixels = nullptr;
};

class DrmUser {
public:
	// O_NONBLOCK makes read_event give -EAGAIN when no event is queued. A failed open leaves fd
	// holding the negative error, and later calls fail on it.
	explicit DrmUser(const char *path = "/dev/dri/card0") { fd = user.open(path, O_RDWR | O_NONBLOCK); }

	// Returns 0 or a negative errno, which the tests compare directly.
	long ioctl(unsigned long cmd, void *arg) { return user.ioctl(fd, (unsigned)cmd, arg); }

	long set_cap(uint64_t cap, uint64_t value)
	{
		struct drm_set_client_cap c = {cap, value};
		return ioctl(DRM_IOCTL_SET_CLIENT_CAP, &c);
	}

	struct Resources {
		std::vector<uint32_t> crtcs, connectors, encoders, planes;
	};
	Resources resources()
	{
		Resources r;
		struct drm_mode_card_res res = {};
		// Two calls: the first, with all counts zero, only reports the counts; the second fills
		// the arrays sized from them. Errors are ignored and leave the lists empty.
		ioctl(DRM_IOCTL_MODE_GETRESOURCES, &res);
		r.crtcs.resize(res.count_crtcs);
		r.connectors.resize(res.count_connectors);
		r.encoders.resize(res.count_encoders);
		// No array is given for framebuffer ids, so their count is zeroed to keep the kernel from
		// writing any.
		res.count_fbs = 0;
		res.crtc_id_ptr = (uintptr_t)r.crtcs.data();
		res.connector_id_ptr = (uintptr_t)r.connectors.data();
		res.encoder_id_ptr = (uintptr_t)r.encoders.data();
		ioctl(DRM_IOCTL_MODE_GETRESOURCES, &res);
		struct drm_mode_get_plane_res pr = {};
		ioctl(DRM_IOCTL_MODE_GETPLANERESOURCES, &pr);
		r.planes.resize(pr.count_planes);
		pr.plane_id_ptr = (uintptr_t)r.planes.data();
		ioctl(DRM_IOCTL_MODE_GETPLANERESOURCES, &pr);
		return r;
	}

	// The connector's modes, probing it as GETCONNECTOR does.
	std::vector<drm_mode_modeinfo> modes(uint32_t connector_id, drm_mode_get_connector *out = nullptr)
	{
		struct drm_mode_get_connector c = {};
		c.connector_id = connector_id;
		ioctl(DRM_IOCTL_MODE_GETCONNECTOR, &c);
		std::vector<drm_mode_modeinfo> m(c.count_modes);
		c.modes_ptr = (uintptr_t)m.data();
		// No arrays are given for properties or encoders, so their counts are zeroed and the
		// second call copies only the modes.
		c.count_props = 0;
		c.count_encoders = 0;
		ioctl(DRM_IOCTL_MODE_GETCONNECTOR, &c);
		if (out)
			*out = c;
		return m;
	}

	// Property ids of an object by name, as a compositor looks them up.
	std::map<std::string, uint32_t> props(uint32_t obj_id, uint32_t type)
	{
		struct drm_mode_obj_get_properties p = {};
		p.obj_id = obj_id;
		p.obj_type = type;
		ioctl(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
		std::vector<uint32_t> ids(p.count_props);
		// The ioctl fills ids and values in parallel arrays, so both are given even though only
		// the ids are used.
		std::vector<uint64_t> values(p.count_props);
		p.props_ptr = (uintptr_t)ids.data();
		p.prop_values_ptr = (uintptr_t)values.data();
		ioctl(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
		std::map<std::string, uint32_t> out;
		for (uint32_t id : ids) {
			struct drm_mode_get_property gp = {};
			gp.prop_id = id;
			ioctl(DRM_IOCTL_MODE_GETPROPERTY, &gp);
			// If two properties share a name, the later id replaces the earlier one.
			out[gp.name] = id;
		}
		return out;
	}

	// A mapped dumb buffer filled with one colour, with a framebuffer on it.
	long create_buffer(uint32_t width, uint32_t height, uint32_t format, uint32_t colour, DumbBuffer *b)
	{
		struct drm_mode_create_dumb c = {};
		c.width = width;
		c.height = height;
		c.bpp = 32;
		long ret = ioctl(DRM_IOCTL_MODE_CREATE_DUMB, &c);
		if (ret)
			return ret;
		b->handle = c.handle;
		b->pitch = c.pitch;
		b->size = c.size;
		struct drm_mode_map_dumb m = {};
		m.handle = c.handle;
		ret = ioctl(DRM_IOCTL_MODE_MAP_DUMB, &m);
		if (ret)
			return ret;
		void *addr = nullptr;
		ret = user.mmap(fd, c.size, PROT_READ | PROT_WRITE, (loff_t)m.offset, &addr);
		if (ret)
			return ret;
		b->pixels = static_cast<uint32_t *>(addr);
		// size / 4 words covers the whole allocation, including any rows past height.
		for (uint64_t i = 0; i < c.size / 4; i++)
			b->pixels[i] = colour;
		struct drm_mode_fb_cmd2 f = {};
		f.width = width;
		f.height = height;
		f.pixel_format = format;
		f.handles[0] = c.handle;
		f.pitches[0] = c.pitch;
		ret = ioctl(DRM_IOCTL_MODE_ADDFB2, &f);
		// fb_id is copied even when ADDFB2 fails.
		b->fb_id = f.fb_id;
		return ret;
	}

	struct Atomic {
		// Keyed by object id, so objects are sent in ascending id order. Each object's properties
		// keep the order they were set in.
		std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> objs;
		void set(uint32_t obj, uint32_t prop, uint64_t value) { objs[obj].emplace_back(prop, value); }
	};
	long commit(const Atomic &a, uint32_t flags, uint64_t user_data = 0)
	{
		// The request is flattened into parallel arrays: counts[i] properties of objs[i] follow in
		// props and values. The vectors live until the ioctl returns.
		std::vector<uint32_t> objs, counts, props;
		std::vector<uint64_t> values;
		for (auto &[obj, list] : a.objs) {
			objs.push_back(obj);
			counts.push_back((uint32_t)list.size());
			for (auto &[p, v] : list) {
				props.push_back(p);
				values.push_back(v);
			}
		}
		struct drm_mode_atomic req = {};
		req.flags = flags;
		req.count_objs = (uint32_t)objs.size();
		req.objs_ptr = (uintptr_t)objs.data();
		req.count_props_ptr = (uintptr_t)counts.data();
		req.props_ptr = (uintptr_t)props.data();
		req.prop_values_ptr = (uintptr_t)values.data();
		req.user_data = user_data;
		return ioctl(DRM_IOCTL_MODE_ATOMIC, &req);
	}

	// Shows fb full screen on the plane and CRTC through the atomic ioctl.
	long show(uint32_t plane, uint32_t crtc, uint32_t fb, uint32_t w, uint32_t h, uint32_t flags = 0)
	{
		// A property name missing from the map reads as id 0 through operator[].
		auto p = props(plane, DRM_MODE_OBJECT_PLANE);
		Atomic a;
		a.set(plane, p["FB_ID"], fb);
		a.set(plane, p["CRTC_ID"], crtc);
		a.set(plane, p["SRC_X"], 0);
		a.set(plane, p["SRC_Y"], 0);
		// Source coordinates are 16.16 fixed point, so 1080 is sent as 1080 << 16 = 70778880. CRTC
		// coordinates are whole pixels.
		a.set(plane, p["SRC_W"], (uint64_t)w << 16);
		a.set(plane, p["SRC_H"], (uint64_t)h << 16);
		a.set(plane, p["CRTC_X"], 0);
		a.set(plane, p["CRTC_Y"], 0);
		a.set(plane, p["CRTC_W"], w);
		a.set(plane, p["CRTC_H"], h);
		return commit(a, flags);
	}

	long page_flip(uint32_t crtc, uint32_t fb, uint64_t user_data)
	{
		struct drm_mode_crtc_page_flip f = {};
		f.crtc_id = crtc;
		f.fb_id = fb;
		// Every flip asks for a completion event, and user_data is handed back in it.
		f.flags = DRM_MODE_PAGE_FLIP_EVENT;
		f.user_data = user_data;
		return ioctl(DRM_IOCTL_MODE_PAGE_FLIP, &f);
	}

	long dirty(uint32_t fb, std::vector<drm_clip_rect> clips)
	{
		struct drm_mode_fb_dirty_cmd d = {};
		d.fb_id = fb;
		d.num_clips = (uint32_t)clips.size();
		// With no clips, a null pointer and a count of 0 are sent, which the tests expect to
		// damage the whole plane.
		d.clips_ptr = clips.empty() ? 0 : (uintptr_t)clips.data();
		return ioctl(DRM_IOCTL_MODE_DIRTYFB, &d);
	}

	// One event read from the card, or the read's error.
	long read_event(drm_event_vblank *ev) { return user.read(fd, ev, sizeof(*ev)); }

	vesk::User user;
	// The descriptor from the constructor, or its negative error if the open failed.
	int fd;
};

} // namespace vesk::test
