// Industrial I/O devices: allocation, registration as iio:deviceN on the iio
// bus, and the channel attributes named and formatted as the kernel does.
#include "iio_core.h"

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "fs/sysfs.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::iio {

namespace {

// The bus every IIO device joins; iio_device_alloc sets each device's dev.bus to this object.
const struct bus_type iio_bus_type = {
	.name = "iio",
};

// Registers iio_bus_type through a boot hook at priority 30, so the bus exists without any driver
// having to register it.
BootHook register_bus(30, [] { bus_register(&iio_bus_type); });

// Per-kernel record of the device numbers in use: iio_device_alloc inserts a number and
// iio_dev_release erases it, so a number stays taken until the device's last reference is dropped.
struct IioArea : Area {
	std::set<int> ids;
};

// Fetches the IioArea held by the running Kernel, so the number set is shared by every caller in
// this file.
IioArea &area()
{
	return Kernel::get().area<IioArea>();
}

// Maps a channel type to the type part of attribute names; an unlisted type gives "", which leaves
// an empty segment, e.g. "in__raw".
const char *type_name(int type)
{
	switch (type) {
	case IIO_VOLTAGE: return "voltage";
	case IIO_CURRENT: return "current";
	case IIO_POWER: return "power";
	case IIO_ACCEL: return "accel";
	case IIO_ANGL_VEL: return "anglvel";
	case IIO_MAGN: return "magn";
	case IIO_LIGHT: return "illuminance";
	case IIO_INTENSITY: return "intensity";
	case IIO_PROXIMITY: return "proximity";
	case IIO_TEMP: return "temp";
	case IIO_INCLI: return "incli";
	case IIO_ROT: return "rot";
	case IIO_ANGL: return "angl";
	case IIO_TIMESTAMP: return "timestamp";
	case IIO_CAPACITANCE: return "capacitance";
	case IIO_ALTVOLTAGE: return "altvoltage";
	case IIO_CCT: return "cct";
	case IIO_PRESSURE: return "pressure";
	case IIO_HUMIDITYRELATIVE: return "humidityrelative";
	default: return "";
	}
}

// One entry of the modifier table that modifier_name searches.
struct ModName {
	int mod;
	const char *name;
};
const ModName modifier_names[] = {
	{IIO_MOD_X, "x"},
	{IIO_MOD_Y, "y"},
	{IIO_MOD_Z, "z"},
	{IIO_MOD_LIGHT_BOTH, "both"},
	{IIO_MOD_LIGHT_IR, "ir"},
	{IIO_MOD_LIGHT_CLEAR, "clear"},
	{IIO_MOD_LIGHT_RED, "red"},
	{IIO_MOD_LIGHT_GREEN, "green"},
	{IIO_MOD_LIGHT_BLUE, "blue"},
	{IIO_MOD_QUATERNION, "quaternion"},
	{IIO_MOD_NORTH_MAGN, "from_north_magnetic"},
	{IIO_MOD_NORTH_TRUE, "from_north_true"},
	{IIO_MOD_NORTH_MAGN_TILT_COMP, "from_north_magnetic_tilt_comp"},
	{IIO_MOD_NORTH_TRUE_TILT_COMP, "from_north_true_tilt_comp"},
};

// Postfixes by bit of the info masks.
const char *const info_postfix[] = {
	"raw", "input", "scale", "offset", "calibscale", "calibbias", "peak_raw", "peak_scale",
	"quadrature_correction_raw", "mean_raw", "filter_low_pass_3db_frequency", "filter_high_pass_3db_frequency",
	"sampling_frequency", "frequency", "phase", "hardwaregain", "hysteresis", "hysteresis_relative",
	"integration_time", "en",
};

// Linear scan of modifier_names, first match wins; an unlisted modifier gives "", so attr_name
// then adds only a bare "_" before the rest.
const char *modifier_name(int mod)
{
	for (const auto &m : modifier_names)
		if (m.mod == mod)
			return m.name;
	return "";
}

// Runs when the last reference to the device is put: it frees the device number, if one was
// assigned, and deletes the whole Opaque, which embeds the iio_dev, so no pointer to the device
// may be used afterwards.
void iio_dev_release(struct device *dev)
{
	Opaque *op = to_opaque(dev_to_iio_dev(dev));
	if (op->id >= 0)
		area().ids.erase(op->id);
	delete op;
}

// Ties iio_dev_release to every device made by iio_device_alloc.
const struct device_type iio_device_type = {
	.name = "iio_device",
	.release = iio_dev_release,
};

// The device's info is gone once it is unregistered: callers then get -ENODEV.
const struct iio_info *info_of(struct iio_dev *indio_dev)
{
	Opaque *op = to_opaque(indio_dev);
	// Taken so this read is ordered against iio_device_unregister, which clears info under the
	// same lock.
	mutex_lock(&op->mlock);
	const struct iio_info *info = indio_dev->info;
	mutex_unlock(&op->mlock);
	return info;
}

// Asks the driver's read_raw for a value; a non-negative return is the format type handed to
// format_value, e.g. IIO_VAL_INT with val 12 yields "12\n", and a negative return is passed
// through as the error.
ssize_t read_channel(struct iio_dev *indio_dev, const struct iio_chan_spec *chan, long mask, char *buf)
{
	const struct iio_info *info = info_of(indio_dev);
	if (!info || !info->read_raw)
		return -ENODEV;
	// Both start at zero so a driver that sets only val still gives a defined val2.
	int val = 0, val2 = 0;
	int ret = info->read_raw(indio_dev, chan, &val, &val2, mask);
	if (ret < 0)
		return ret;
	return sysfs_emit(buf, "%s\n", format_value(ret, val, val2).c_str());
}

// Parses the text in the format the driver asks for and passes the two parts to write_raw; with no
// info it gives -ENODEV, and with info but no write_raw it gives -EINVAL.
ssize_t write_channel(struct iio_dev *indio_dev, const struct iio_chan_spec *chan, long mask, const char *buf,
		      size_t len)
{
	const struct iio_info *info = info_of(indio_dev);
	if (!info || !info->write_raw)
		return info ? -EINVAL : -ENODEV;
	// Drivers without write_raw_get_fmt get micro parsing, six fractional digits.
	int fmt = info->write_raw_get_fmt ? info->write_raw_get_fmt(indio_dev, chan, mask) : IIO_VAL_INT_PLUS_MICRO;
	int integer = 0, fract = 0, ret;
	switch (fmt) {
	case IIO_VAL_INT:
		ret = kstrtoint(buf, 0, &integer);
		break;
	case IIO_VAL_INT_PLUS_NANO:
		// Nano scale: the first fractional digit weighs 100000000, so "0.5" gives fract 500000000.
		ret = str_to_fixpoint(buf, 100000000, &integer, &fract);
		break;
	default:
		// Micro scale: "1.25" gives integer 1, fract 250000.
		ret = str_to_fixpoint(buf, 100000, &integer, &fract);
		break;
	}
	if (ret)
		return ret;
	ret = info->write_raw(indio_dev, chan, integer, fract, mask);
	// Success reports the whole write as consumed.
	return ret ? ret : (ssize_t)len;
}

// Creates one sysfs file for each set bit of mask: bit i takes info_postfix[i] as its name suffix,
// e.g. bit 2 becomes "scale", and its closures pass i itself, not 1 << i, as the mask to
// read_channel and write_channel.
void add_info_attrs(struct iio_dev *indio_dev, const struct iio_chan_spec *chan, long mask, enum iio_shared_by shared,
		    std::set<std::string> &seen)
{
	Opaque *op = to_opaque(indio_dev);
	// Bits beyond the table's length are never looked at.
	for (int i = 0; i < (int)(sizeof(info_postfix) / sizeof(info_postfix[0])); i++) {
		if (!(mask & (1L << i)) || !info_postfix[i])
			continue;
		std::string name = attr_name(chan, info_postfix[i], shared);
		// Shared attributes appear once, for the first channel that has them.
		if (!seen.insert(name).second)
			continue;
		const struct iio_info *info = indio_dev->info;
		// Writability follows whether the driver has write_raw when the file is created.
		umode_t mode = 0444 | (info->write_raw ? 0200 : 0);
		vesk::sysfs::add_file(
			op->dir, name, mode, [indio_dev, chan, i](char *buf) { return read_channel(indio_dev, chan, i, buf); },
			[indio_dev, chan, i](const char *buf, size_t len) {
				return write_channel(indio_dev, chan, i, buf, len);
			});
	}
}

// devm action: drops the reference that devm_iio_device_alloc handed out.
void devm_iio_device_free(void *data)
{
	iio_device_free(static_cast<struct iio_dev *>(data));
}

// devm action: undoes devm_iio_device_register when the owning device is torn down.
void devm_iio_device_unreg(void *data)
{
	iio_device_unregister(static_cast<struct iio_dev *>(data));
}

} // namespace

Opaque *to_opaque(const struct iio_dev *indio_dev)
{
	// Recovers the Opaque that embeds indio_dev; it holds only for devices made by
	// iio_device_alloc.
	return container_of(const_cast<struct iio_dev *>(indio_dev), Opaque, indio_dev);
}

// Example: an unindexed input accel channel with modifier IIO_MOD_X and postfix "raw", separate,
// gives "in_accel_x_raw"; an indexed voltage channel 0 gives "in_voltage0_raw"; shared by type
// gives "in_voltage_scale".
std::string attr_name(const struct iio_chan_spec *chan, const char *postfix, enum iio_shared_by shared)
{
	std::string dir = chan->output ? "out" : "in";
	std::string type = type_name(chan->type);
	std::string full = postfix;
	// Only separate attributes carry the extend name and modifier; the modifier is applied second,
	// so it ends up first, e.g. "x_foo_raw".
	if (shared == IIO_SEPARATE) {
		if (chan->extend_name)
			full = std::string(chan->extend_name) + "_" + full;
		if (chan->modified)
			full = std::string(modifier_name(chan->channel2)) + "_" + full;
	}
	switch (shared) {
	case IIO_SHARED_BY_ALL:
		return full;
	case IIO_SHARED_BY_DIR:
		return dir + "_" + full;
	case IIO_SHARED_BY_TYPE:
		return dir + "_" + type + "_" + full;
	case IIO_SEPARATE:
		break;
	}
	// The index follows the type with no underscore between them.
	if (chan->indexed)
		return dir + "_" + type + std::to_string(chan->channel) + "_" + full;
	return dir + "_" + type + "_" + full;
}

// Renders a read_raw result into at most 63 characters; an unknown type gives "", so the file
// reads as a bare newline.
std::string format_value(int type, int val, int val2)
{
	char text[64];
	switch (type) {
	case IIO_VAL_INT:
		std::snprintf(text, sizeof(text), "%d", val);
		break;
	case IIO_VAL_INT_PLUS_MICRO_DB:
	case IIO_VAL_INT_PLUS_MICRO:
		// The sign is written by hand so a value between -1 and 0 keeps it, e.g. val 0, val2
		// -500000 gives "-0.500000".
		if (val2 < 0)
			std::snprintf(text, sizeof(text), "-%d.%06u%s", std::abs(val), (unsigned)-val2,
				      type == IIO_VAL_INT_PLUS_MICRO_DB ? " dB" : "");
		else
			std::snprintf(text, sizeof(text), "%d.%06u%s", val, (unsigned)val2,
				      type == IIO_VAL_INT_PLUS_MICRO_DB ? " dB" : "");
		break;
	case IIO_VAL_INT_PLUS_NANO:
		if (val2 < 0)
			std::snprintf(text, sizeof(text), "-%d.%09u", std::abs(val), (unsigned)-val2);
		else
			std::snprintf(text, sizeof(text), "%d.%09u", val, (unsigned)val2);
		break;
	case IIO_VAL_FRACTIONAL: {
		// val/val2 in 64-bit nanounits; a zero val2 gives 0 rather than dividing. Example: 1/3
		// gives tmp 333333333, so "0.333333333".
		long long tmp = val2 ? (long long)val * 1000000000LL / val2 : 0;
		long long whole = tmp / 1000000000LL, frac = tmp % 1000000000LL;
		// Here whole is 0 and cannot carry the sign, e.g. -1/3 gives "-0.333333333".
		if (tmp < 0 && whole == 0)
			std::snprintf(text, sizeof(text), "-0.%09lld", -frac);
		else
			std::snprintf(text, sizeof(text), "%lld.%09lld", whole, frac < 0 ? -frac : frac);
		break;
	}
	default:
		return "";
	}
	return text;
}

// Example with fract_mult 100000 and "1.25": i=1, then f=2*100000, mult 10000, f+=5*10000, giving
// 1 and 250000; digits past the scale add nothing once fract_mult reaches 0.
int str_to_fixpoint(const char *str, int fract_mult, int *integer, int *fract)
{
	int i = 0, f = 0;
	bool integer_part = true, negative = false;
	// A zero scale means a plain integer, parsed by kstrtoint.
	if (fract_mult == 0) {
		*fract = 0;
		return kstrtoint(str, 0, integer);
	}
	if (str[0] == '-') {
		negative = true;
		str++;
	} else if (str[0] == '+') {
		str++;
	}
	while (*str) {
		if ('0' <= *str && *str <= '9') {
			if (integer_part) {
				i = i * 10 + *str - '0';
			} else {
				f += fract_mult * (*str - '0');
				fract_mult /= 10;
			}
		} else if (*str == '\n') {
			// A newline is accepted only as the last character, as a sysfs write usually ends.
			if (*(str + 1) == '\0')
				break;
			return -EINVAL;
		} else if (*str == '.' && integer_part) {
			integer_part = false;
		} else {
			return -EINVAL;
		}
		str++;
	}
	// The sign goes on the integer part, or on the fraction when the integer is 0, so "-0.5" gives
	// 0 and -500000.
	if (negative) {
		if (i)
			i = -i;
		else
			f = -f;
	}
	*integer = i;
	*fract = f;
	return 0;
}

} // namespace vesk::iio

using namespace vesk::iio;

// Allocates the Opaque with its zeroed private area (none when sizeof_priv <= 0) and gives the
// device its iio:deviceN name at once, so it has a number before registration.
struct iio_dev *iio_device_alloc(struct device *parent, int sizeof_priv)
{
	auto *op = new Opaque;
	op->priv.assign(sizeof_priv > 0 ? (size_t)sizeof_priv : 0, 0);
	struct iio_dev *indio_dev = &op->indio_dev;
	indio_dev->priv = op->priv.empty() ? nullptr : op->priv.data();
	mutex_init(&op->mlock);
	device_initialize(&indio_dev->dev);
	indio_dev->dev.parent = parent;
	indio_dev->dev.type = &iio_device_type;
	indio_dev->dev.bus = &iio_bus_type;
	// The number is reserved now and freed only in iio_dev_release.
	int id = lowest_free(area().ids);
	area().ids.insert(id);
	op->id = id;
	dev_set_name(&indio_dev->dev, "iio:device%d", id);
	return indio_dev;
}

// Drops a reference; the memory goes in iio_dev_release once none remain, and null is ignored.
void iio_device_free(struct iio_dev *indio_dev)
{
	if (indio_dev)
		put_device(&indio_dev->dev);
}

struct iio_dev *devm_iio_device_alloc(struct device *parent, int sizeof_priv)
{
	struct iio_dev *indio_dev = iio_device_alloc(parent, sizeof_priv);
	if (!indio_dev)
		return nullptr;
	// If the action cannot be added, the _or_reset form runs it at once, freeing the device, so
	// nullptr is returned.
	if (devm_add_action_or_reset(parent, devm_iio_device_free, indio_dev))
		return nullptr;
	return indio_dev;
}

int iio_device_id(struct iio_dev *indio_dev)
{
	return to_opaque(indio_dev)->id;
}

// The order is: validate, device_add, the sysfs attributes, then the character device; a chrdev
// failure undoes device_add with device_del.
int iio_device_register(struct iio_dev *indio_dev)
{
	Opaque *op = to_opaque(indio_dev);
	if (!indio_dev->info)
		return -EINVAL;
	// A buffered device needs its buffer attached first.
	if ((indio_dev->modes & INDIO_ALL_BUFFER_MODES) && !indio_dev->buffer)
		return -EINVAL;
	int ret = device_add(&indio_dev->dev);
	if (ret)
		return ret;
	// With no sysfs directory, registration goes on without any attribute files.
	op->dir = indio_dev->dev.kobj.sd;
	if (op->dir) {
		vesk::sysfs::add_file(
			op->dir, "name", 0444,
			[indio_dev](char *buf) { return (ssize_t)sysfs_emit(buf, "%s\n", indio_dev->name ? indio_dev->name : ""); },
			nullptr);
		if (indio_dev->label)
			vesk::sysfs::add_file(
				op->dir, "label", 0444,
				[indio_dev](char *buf) { return (ssize_t)sysfs_emit(buf, "%s\n", indio_dev->label); }, nullptr);
		// Shared across all channels, so a shared attribute is created only once for the whole
		// device.
		std::set<std::string> seen;
		for (int c = 0; c < indio_dev->num_channels; c++) {
			const struct iio_chan_spec *chan = &indio_dev->channels[c];
			// Timestamp channels get no info attributes.
			if (chan->type == IIO_TIMESTAMP)
				continue;
			add_info_attrs(indio_dev, chan, chan->info_mask_separate, IIO_SEPARATE, seen);
			add_info_attrs(indio_dev, chan, chan->info_mask_shared_by_type, IIO_SHARED_BY_TYPE, seen);
			add_info_attrs(indio_dev, chan, chan->info_mask_shared_by_dir, IIO_SHARED_BY_DIR, seen);
			add_info_attrs(indio_dev, chan, chan->info_mask_shared_by_all, IIO_SHARED_BY_ALL, seen);
		}
		if (indio_dev->modes & INDIO_BUFFER_TRIGGERED)
			trigger_add_files(indio_dev, op->dir);
		if (indio_dev->buffer)
			buffer_add_files(indio_dev, op->dir);
	}
	if (indio_dev->buffer) {
		ret = chrdev_add(op);
		if (ret) {
			device_del(&indio_dev->dev);
			return ret;
		}
	}
	// Set last, so a failed registration leaves iio_device_unregister doing nothing.
	op->registered = true;
	return 0;
}

// The chrdev goes first, then info is cleared under mlock so pending attribute and channel calls
// see -ENODEV, then buffers are stopped and poll waiters woken, then the trigger reference is
// dropped before device_del; the allocation reference is still held and must be freed separately.
void iio_device_unregister(struct iio_dev *indio_dev)
{
	Opaque *op = to_opaque(indio_dev);
	if (!op->registered)
		return;
	chrdev_del(op);
	mutex_lock(&op->mlock);
	indio_dev->info = nullptr;
	mutex_unlock(&op->mlock);
	if (indio_dev->buffer) {
		buffer_disable_all(indio_dev);
		wake_up_interruptible(&indio_dev->buffer->pollq);
	}
	if (indio_dev->trig) {
		iio_trigger_put(indio_dev->trig);
		indio_dev->trig = nullptr;
	}
	op->registered = false;
	device_del(&indio_dev->dev);
}

int devm_iio_device_register(struct device *dev, struct iio_dev *indio_dev)
{
	int ret = iio_device_register(indio_dev);
	if (ret)
		return ret;
	// If the action cannot be added, the _or_reset form unregisters the device at once.
	return devm_add_action_or_reset(dev, devm_iio_device_unreg, indio_dev);
}

bool iio_buffer_enabled(struct iio_dev *indio_dev)
{
	return indio_dev->buffer && indio_dev->buffer->enabled;
}

// The wall-clock time in nanoseconds; the device is not consulted.
s64 iio_get_time_ns(const struct iio_dev *)
{
	return (s64)ktime_get_real_ns();
}
