// I2C transfers under the adapter's bus lock, and the SMBus transactions a
// client driver uses, done as plain I2C messages.
#include <linux/i2c.h>

#include <linux/jiffies.h>

#include "core/kernel.h"

#include <cstring>
#include <string>

namespace {

// Bits in adap->locked_flags. The mark functions change them only while holding the bus lock.
constexpr unsigned long ALF_IS_SUSPENDED = 1ul << 0;
constexpr unsigned long ALF_SUSPEND_REPORTED = 1ul << 1;
constexpr int SMBUS_BLOCK_MAX = 32;

// A suspended adapter refuses transfers with -ESHUTDOWN. The bug is reported once per suspension,
// because ALF_SUSPEND_REPORTED is cleared only on resume.
int check_suspended(struct i2c_adapter *adap)
{
	if (!(adap->locked_flags & ALF_IS_SUSPENDED))
		return 0;
	if (!(adap->locked_flags & ALF_SUSPEND_REPORTED)) {
		adap->locked_flags |= ALF_SUSPEND_REPORTED;
		dev_err(&adap->dev, "Transfer while suspended\n");
		vesk::report_bug("warning", std::string(dev_name(&adap->dev)) + ": transfer while suspended");
	}
	return -ESHUTDOWN;
}

u16 msg_flags(const struct i2c_client *client)
{
	// Only the ten-bit flag is carried from the client into each message; other client flags never
	// reach the adapter.
	return client->flags & I2C_M_TEN;
}

// A register write and a read back, as one transfer with a repeated start.
s32 write_then_read(const struct i2c_client *client, u8 command, u8 *out, u16 len)
{
	// The command is copied so the first message can point at a byte that outlives the transfer
	// call.
	u8 cmd = command;
	struct i2c_msg msgs[2] = {
		{client->addr, msg_flags(client), 1, &cmd},
		{client->addr, (u16)(msg_flags(client) | I2C_M_RD), len, out},
	};
	int status = i2c_transfer(client->adapter, msgs, 2);
	if (status < 0)
		return status;
	// Both messages must complete; a short count becomes -EIO.
	return status == 2 ? 0 : -EIO;
}

s32 write_bytes(const struct i2c_client *client, const u8 *bytes, u16 len)
{
	struct i2c_msg msg = {client->addr, msg_flags(client), len, const_cast<u8 *>(bytes)};
	int status = i2c_transfer(client->adapter, &msg, 1);
	if (status < 0)
		return status;
	return status == 1 ? 0 : -EIO;
}

} // namespace

void i2c_lock_bus(struct i2c_adapter *adap, unsigned int)
{
	// The lock flags are ignored, so every lock level takes the same mutex.
	mutex_lock(&adap->bus_lock);
}

int i2c_trylock_bus(struct i2c_adapter *adap, unsigned int)
{
	return mutex_trylock(&adap->bus_lock);
}

void i2c_unlock_bus(struct i2c_adapter *adap, unsigned int)
{
	mutex_unlock(&adap->bus_lock);
}

void i2c_mark_adapter_suspended(struct i2c_adapter *adap)
{
	// Changed under the bus lock so the flag can't flip while a transfer holds that lock.
	i2c_lock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
	adap->locked_flags |= ALF_IS_SUSPENDED;
	i2c_unlock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
}

void i2c_mark_adapter_resumed(struct i2c_adapter *adap)
{
	i2c_lock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
	adap->locked_flags &= ~(ALF_IS_SUSPENDED | ALF_SUSPEND_REPORTED);
	i2c_unlock_bus(adap, I2C_LOCK_ROOT_ADAPTER);
}

// The caller must hold the bus lock; i2c_transfer is the locked wrapper. At most retries + 1
// attempts are made, and only -EAGAIN causes another. For example, retries 2 allows up to 3 calls,
// and the loop also stops once timeout jiffies have passed since the first.
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (WARN_ON(!msgs || num < 1))
		return -EINVAL;
	int ret = check_suspended(adap);
	if (ret)
		return ret;
	// A controller that lost arbitration asks for the transfer to be repeated.
	unsigned long start = jiffies;
	for (int attempt = 0; attempt <= adap->retries; attempt++) {
		ret = adap->algo->master_xfer(adap, msgs, num);
		if (ret != -EAGAIN)
			break;
		if (time_after(jiffies, start + (unsigned long)adap->timeout))
			break;
	}
	return ret;
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->algo->master_xfer) {
		dev_dbg(&adap->dev, "I2C level transfers not supported\n");
		return -EOPNOTSUPP;
	}
	i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
	int ret = __i2c_transfer(adap, msgs, num);
	i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
	return ret;
}

int i2c_transfer_buffer_flags(const struct i2c_client *client, char *buf, int count, u16 flags)
{
	struct i2c_msg msg = {client->addr, (u16)(flags | msg_flags(client)), (u16)count, (u8 *)buf};
	int ret = i2c_transfer(client->adapter, &msg, 1);
	// Returns count when the single message went through; otherwise whatever i2c_transfer gave.
	return ret == 1 ? count : ret;
}

s32 i2c_smbus_read_byte(const struct i2c_client *client)
{
	u8 value;
	struct i2c_msg msg = {client->addr, (u16)(msg_flags(client) | I2C_M_RD), 1, &value};
	int status = i2c_transfer(client->adapter, &msg, 1);
	if (status < 0)
		return status;
	// The byte comes back as a non-negative s32, so callers tell it from an errno by its sign.
	return status == 1 ? value : -EIO;
}

s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value)
{
	return write_bytes(client, &value, 1);
}

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	u8 value;
	s32 status = write_then_read(client, command, &value, 1);
	return status < 0 ? status : value;
}

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	u8 buf[2] = {command, value};
	return write_bytes(client, buf, 2);
}

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	u8 buf[2];
	s32 status = write_then_read(client, command, buf, 2);
	// SMBus words are little-endian: buf {0x34, 0x12} gives 0x1234.
	return status < 0 ? status : (s32)(buf[0] | (buf[1] << 8));
}

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	// Low byte first, so 0x1234 is sent as command, 0x34, 0x12.
	u8 buf[3] = {command, (u8)(value & 0xff), (u8)(value >> 8)};
	return write_bytes(client, buf, 3);
}

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
	// Longer requests are cut to 32 bytes. The length actually read is returned.
	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	s32 status = write_then_read(client, command, values, length);
	return status < 0 ? status : length;
}

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	// One extra byte holds the command ahead of the data.
	u8 buf[SMBUS_BLOCK_MAX + 1];
	buf[0] = command;
	memcpy(buf + 1, values, length);
	return write_bytes(client, buf, (u16)(length + 1));
}
