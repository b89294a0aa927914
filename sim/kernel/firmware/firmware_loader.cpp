// Firmware files come from the handset's firmware directory on the host.
#include <linux/errno.h>
#include <linux/firmware.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "base/held.h"
#include "core/kernel.h"
#include "fs/hooks.h"
#include "lib/fault_inject.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

namespace {

// fmt takes the name through %s and may take err through %d; the text is cut at 511 characters.
void fw_log(struct device *dev, const char *level, const char *fmt, const char *name, int err = 0)
{
	char text[512];
	snprintf(text, sizeof(text), fmt, name, err);
	vesk::fs::dev_log(dev, level, text);
}

// Names are relative to the firmware directory and may not leave it.
bool escapes(std::string_view name)
{
	// The name must not be empty; load checks that before calling. Absolute paths are refused
	// outright.
	if (name.front() == '/')
		return true;
	size_t i = 0;
	// Walks every slash-separated component, the last one included. Only a component exactly equal
	// to .. counts, so a/../b and .. are refused while a..b passes.
	while (i <= name.size()) {
		size_t j = name.find('/', i);
		if (j == std::string_view::npos)
			j = name.size();
		if (name.substr(i, j - i) == "..")
			return true;
		i = j + 1;
	}
	return false;
}

int read_file(const std::string &path, struct firmware *fw)
{
	struct stat st;
	// Only regular files load; a missing path or a directory gives -ENOENT.
	if (::stat(path.c_str(), &st) || !S_ISREG(st.st_mode))
		return -ENOENT;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return -ENOENT;
	size_t size = (size_t)st.st_size;
	// An empty file still gets a one-byte buffer, so data is non-null on success.
	u8 *data = (u8 *)kvmalloc(size ? size : 1, GFP_KERNEL);
	if (!data) {
		fclose(f);
		return -ENOMEM;
	}
	size_t got = fread(data, 1, size, f);
	fclose(f);
	// A short read, as when the file shrinks after stat, frees the buffer and gives -EIO.
	if (got != size) {
		kvfree(data);
		return -EIO;
	}
	fw->data = data;
	fw->size = size;
	return 0;
}

int load(const struct firmware **firmware_p, const char *name, struct device *device, bool warn)
{
	might_sleep();
	if (!firmware_p)
		return -EINVAL;
	*firmware_p = nullptr;
	if (!name || !name[0])
		return -EINVAL;
	if (escapes(name)) {
		fw_log(device, KERN_WARNING, "Firmware load for '%s' refused, path leaves the firmware directory\n", name);
		return -EINVAL;
	}
	const std::string &dir = vesk::Kernel::get().config().firmware_dir;
	auto *fw = (struct firmware *)kzalloc(sizeof(struct firmware), GFP_KERNEL);
	if (!fw)
		return -ENOMEM;
	// No configured firmware directory and an injected firmware fault both act like a missing
	// file.
	int ret = dir.empty() || vesk::fault::inject(vesk::fault::Resource::Firmware) ? -ENOENT : read_file(dir + "/" + name, fw);
	if (ret) {
		kfree(fw);
		if (warn)
			fw_log(device, KERN_WARNING, "Direct firmware load for %s failed with error %d\n", name, ret);
		return ret;
	}
	*firmware_p = fw;
	// Records the firmware as held by the device; release_firmware gives it back.
	vesk::held::take(fw, device, [file = std::string(name)] { return "firmware " + file; },
			 [fw] { release_firmware(fw); });
	return 0;
}

struct fw_async {
	struct work_struct work;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
};

// Requests are freed with the machine: the worker still touches a work
// item after its function returns.
struct FwArea : vesk::Area {
	// Every async request made, kept until the area is destroyed.
	std::vector<fw_async *> all;
	~FwArea() override
	{
		// Frees each request and its copied name together.
		for (fw_async *w : all) {
			kfree_const(w->name);
			kfree(w);
		}
	}
};

void fw_async_work(struct work_struct *work)
{
	auto *w = container_of(work, struct fw_async, work);
	const struct firmware *fw;
	// A failed load still calls cont, with a null firmware, since load clears the pointer before
	// it can fail.
	load(&fw, w->name, w->device, true);
	w->cont(fw, w->context);
}

} // namespace

int request_firmware(const struct firmware **fw, const char *name, struct device *device)
{
	return load(fw, name, device, true);
}

int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device)
{
	// The same load, without the warning on failure.
	return load(fw, name, device, false);
}

int firmware_request_nowarn(const struct firmware **fw, const char *name, struct device *device)
{
	return load(fw, name, device, false);
}

int request_firmware_nowait(struct module *, bool, const char *name, struct device *device, gfp_t gfp,
			    void *context, void (*cont)(const struct firmware *fw, void *context))
{
	if (!name || !name[0] || !cont)
		return -EINVAL;
	auto *w = (struct fw_async *)kzalloc(sizeof(struct fw_async), gfp);
	if (!w)
		return -ENOMEM;
	// The name is copied, so the caller's string need not outlive the request.
	w->name = kstrdup_const(name, gfp);
	if (!w->name) {
		kfree(w);
		return -ENOMEM;
	}
	vesk::Kernel::get().area<FwArea>().all.push_back(w);
	w->device = device;
	w->context = context;
	w->cont = cont;
	INIT_WORK(&w->work, fw_async_work);
	schedule_work(&w->work);
	return 0;
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	vesk::held::give(fw);
	kvfree(fw->data);
	kfree(fw);
}
