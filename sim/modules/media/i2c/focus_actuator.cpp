// The platform's driver of the cameras' voice-coil focus actuators: an I2C
// device with runtime power management (its supply on and the coil driven
// while resumed, standby and the supply off while suspended) and a lens
// subdevice, so that the camera graph that names it through "lens-focus"
// can complete.
#include <linux/delay.h>
#include <linux/i2c.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/pm_runtime.h>
#include <linux/regulator/consumer.h>
#include <linux/slab.h>
#include <media/v4l2-async.h>
#include <media/v4l2-common.h>
#include <media/v4l2-subdev.h>

// Mode register, with the values written on resume and on suspend.
#define FOCUS_REG_MODE 0x02
#define FOCUS_MODE_ACTIVE 0x01
#define FOCUS_MODE_STANDBY 0x00

// The subdevice is embedded so that container_of can recover this state from the drvdata pointer.
struct focus_actuator {
	struct i2c_client *client;
	struct regulator *vdd;
	struct v4l2_subdev sd;
};

// Register and value go in one two-byte message. i2c_transfer returns the number of messages done,
// so anything but 1 fails, with 0 mapped to -EIO.
static int write_mode(struct focus_actuator *vcm, u8 mode)
{
	u8 buf[2] = {FOCUS_REG_MODE, mode};
	struct i2c_msg msg = {.addr = vcm->client->addr, .flags = 0, .len = 2, .buf = buf};
	int ret = i2c_transfer(vcm->client->adapter, &msg, 1);
	return ret == 1 ? 0 : ret < 0 ? ret : -EIO;
}

static int focus_runtime_suspend(struct device *dev)
{
	auto *sd = static_cast<struct v4l2_subdev *>(dev_get_drvdata(dev));
	struct focus_actuator *vcm = container_of(sd, struct focus_actuator, sd);
	// A failed standby write is ignored and the supply goes off anyway, so suspend always returns
	// 0.
	write_mode(vcm, FOCUS_MODE_STANDBY);
	regulator_disable(vcm->vdd);
	return 0;
}

static int focus_runtime_resume(struct device *dev)
{
	auto *sd = static_cast<struct v4l2_subdev *>(dev_get_drvdata(dev));
	struct focus_actuator *vcm = container_of(sd, struct focus_actuator, sd);
	if (int ret = regulator_enable(vcm->vdd))
		return ret;
	// The supply gets 1 to 1.1 ms to settle before the first I2C write.
	usleep_range(1000, 1100);
	if (int ret = write_mode(vcm, FOCUS_MODE_ACTIVE)) {
		// On a failed write the supply is turned off again, so enables and disables stay balanced.
		regulator_disable(vcm->vdd);
		return ret;
	}
	return 0;
}

static const struct v4l2_subdev_ops focus_ops = {};

static int focus_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	auto *vcm = static_cast<struct focus_actuator *>(devm_kzalloc(dev, sizeof(struct focus_actuator), GFP_KERNEL));
	if (!vcm)
		return -ENOMEM;
	vcm->client = client;
	vcm->vdd = devm_regulator_get(dev, "vdd");
	if (IS_ERR(vcm->vdd))
		return dev_err_probe(dev, (int)PTR_ERR(vcm->vdd), "no vdd\n");
	// v4l2_i2c_subdev_init stores the subdevice as the client data that the PM callbacks read
	// back.
	v4l2_i2c_subdev_init(&vcm->sd, client, &focus_ops);
	vcm->sd.entity.function = MEDIA_ENT_F_LENS;
	// The lens entity has no pads.
	if (int ret = media_entity_pads_init(&vcm->sd.entity, 0, nullptr))
		return ret;
	if (int ret = devm_pm_runtime_enable(dev))
		return ret;
	// Runtime PM is enabled through devm, so it is disabled again on unbind. The subdevice is
	// registered last.
	return v4l2_async_register_subdev(&vcm->sd);
}

static void focus_remove(struct i2c_client *client)
{
	auto *sd = static_cast<struct v4l2_subdev *>(i2c_get_clientdata(client));
	// Only the async registration is undone here; the rest is device-managed.
	v4l2_async_unregister_subdev(sd);
}

static const struct dev_pm_ops focus_pm_ops = {
	RUNTIME_PM_OPS(focus_runtime_suspend, focus_runtime_resume, nullptr)
};

static const struct of_device_id focus_of_match[] = {
	{.compatible = "vesk,focus-actuator"},
	{},
};

static struct i2c_driver focus_driver = {
	.probe = focus_probe,
	.remove = focus_remove,
	.driver = {.name = "focus-actuator", .of_match_table = focus_of_match, .pm = &focus_pm_ops},
};

MODULE_DEVICE_TABLE(of, focus_of_match);

module_i2c_driver(focus_driver);

MODULE_DESCRIPTION("Voice-coil focus actuator");
MODULE_LICENSE("GPL");
