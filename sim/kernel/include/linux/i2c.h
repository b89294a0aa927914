/*
 * Models the I2C bus. An i2c_adapter is a controller whose i2c_algorithm carries out transfers,
 * and an i2c_client is a device at one address on one adapter. An i2c_driver binds to clients
 * through its id table and probe callback. Adapters and clients embed a struct device: the
 * container_of macros get back from it, and driver data lives in it. Transfers are arrays of
 * i2c_msg. i2c_master_send and i2c_master_recv wrap a single buffer for one client.
 */
#pragma once
#include <linux/device.h>
#include <linux/mod_devicetable.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct module;
struct device_node;

/* A message on the wire, as the user-space ABI defines it. */
struct i2c_msg {
	__u16 addr;
	/* The bits below are ORed together per message; with I2C_M_RD set, buf is filled from the
	   device, otherwise it is sent. */
	__u16 flags;
#define I2C_M_RD 0x0001
#define I2C_M_TEN 0x0010
#define I2C_M_DMA_SAFE 0x0200
#define I2C_M_RECV_LEN 0x0400
#define I2C_M_NO_RD_ACK 0x0800
#define I2C_M_IGNORE_NAK 0x1000
#define I2C_M_REV_DIR_ADDR 0x2000
#define I2C_M_NOSTART 0x4000
#define I2C_M_STOP 0x8000
	/* Byte count of buf; as a __u16, one message carries at most 65535 bytes. */
	__u16 len;
	__u8 *buf;
};

#define I2C_FUNC_I2C 0x00000001
#define I2C_FUNC_10BIT_ADDR 0x00000002
#define I2C_FUNC_PROTOCOL_MANGLING 0x00000004
#define I2C_FUNC_SMBUS_PEC 0x00000008
#define I2C_FUNC_NOSTART 0x00000010
#define I2C_FUNC_SMBUS_QUICK 0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE 0x00020000
#define I2C_FUNC_SMBUS_WRITE_BYTE 0x00040000
#define I2C_FUNC_SMBUS_READ_BYTE_DATA 0x00080000
#define I2C_FUNC_SMBUS_WRITE_BYTE_DATA 0x00100000
#define I2C_FUNC_SMBUS_READ_WORD_DATA 0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA 0x00400000
#define I2C_FUNC_SMBUS_PROC_CALL 0x00800000
#define I2C_FUNC_SMBUS_READ_BLOCK_DATA 0x01000000
#define I2C_FUNC_SMBUS_WRITE_BLOCK_DATA 0x02000000
#define I2C_FUNC_SMBUS_READ_I2C_BLOCK 0x04000000
#define I2C_FUNC_SMBUS_WRITE_I2C_BLOCK 0x08000000
#define I2C_FUNC_SMBUS_BYTE (I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE)
#define I2C_FUNC_SMBUS_BYTE_DATA (I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA)
#define I2C_FUNC_SMBUS_WORD_DATA (I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA)
#define I2C_FUNC_SMBUS_I2C_BLOCK (I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK)
/* Collects the SMBus transactions an adapter can offer over plain I2C messages; READ_BLOCK_DATA is
   left out of the set. */
#define I2C_FUNC_SMBUS_EMUL                                                                   \
	(I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |              \
	 I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA | \
	 I2C_FUNC_SMBUS_I2C_BLOCK | I2C_FUNC_SMBUS_PEC)

#define I2C_CLIENT_PEC 0x04
#define I2C_CLIENT_TEN 0x10
#define I2C_CLIENT_SLAVE 0x20

/* Flags of a device-tree "reg" cell. */
#define I2C_TEN_BIT_ADDRESS (1u << 31)
#define I2C_OWN_SLAVE_ADDRESS (1u << 30)

/* Bus clock limits in hertz: 100 kHz standard, 400 kHz fast and 1 MHz fast-plus. */
#define I2C_MAX_STANDARD_MODE_FREQ 100000
#define I2C_MAX_FAST_MODE_FREQ 400000
#define I2C_MAX_FAST_MODE_PLUS_FREQ 1000000

struct i2c_adapter;

struct i2c_algorithm {
	/* Returns the number of messages done, or a negative errno. */
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*master_xfer_atomic)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	/* Returns the adapter's I2C_FUNC_ bits; it may be left null. */
	u32 (*functionality)(struct i2c_adapter *adap);
};

struct i2c_adapter {
	struct module *owner;
	const struct i2c_algorithm *algo;
	void *algo_data;
	struct mutex bus_lock;
	int timeout; /* in jiffies; 0 means one second */
	int retries;
	struct device dev;
	unsigned long locked_flags;
	/* Bus number; i2c_adapter_id returns it and i2c_get_adapter takes one. */
	int nr;
	char name[48];
};

/* Recovers the adapter from its embedded device. It is only valid when the device really belongs
   to an adapter, which i2c_verify_adapter is there to check. */
#define to_i2c_adapter(d) container_of(d, struct i2c_adapter, dev)

/* Adapter driver data is the embedded device's drvdata, so dev_set_drvdata on adap->dev writes the
   same slot. */
static inline void *i2c_get_adapdata(const struct i2c_adapter *adap)
{
	return dev_get_drvdata(&adap->dev);
}
static inline void i2c_set_adapdata(struct i2c_adapter *adap, void *data)
{
	dev_set_drvdata(&adap->dev, data);
}
static inline int i2c_adapter_id(struct i2c_adapter *adap)
{
	return adap->nr;
}

struct i2c_client {
	unsigned short flags;
	/* Bus address: 7-bit, or 10-bit when flags holds I2C_CLIENT_TEN. */
	unsigned short addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	struct device dev;
	int init_irq;
	int irq;
};

#define to_i2c_client(d) container_of(d, struct i2c_client, dev)

static inline void *i2c_get_clientdata(const struct i2c_client *client)
{
	return dev_get_drvdata(&client->dev);
}
static inline void i2c_set_clientdata(struct i2c_client *client, void *data)
{
	dev_set_drvdata(&client->dev, data);
}

/* What board code or firmware passes to i2c_new_client_device to create a client: type names the
   device for driver matching and addr gives its address. */
struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	unsigned short flags;
	unsigned short addr;
	const char *dev_name;
	void *platform_data;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	int irq;
};

/* Expands to designated initialisers, so it goes inside a brace list. For example, {
   I2C_BOARD_INFO("name", 0x50) } sets type and addr and leaves the other fields zero. */
#define I2C_BOARD_INFO(dev_type, dev_addr) .type = dev_type, .addr = (dev_addr)

struct i2c_driver {
	int (*probe)(struct i2c_client *client);
	void (*remove)(struct i2c_client *client);
	void (*shutdown)(struct i2c_client *client);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
	u32 flags;
};

#define to_i2c_driver(d) container_of(d, struct i2c_driver, driver)

extern const struct bus_type i2c_bus_type;
extern const struct device_type i2c_adapter_type;
extern const struct device_type i2c_client_type;

/* Adapters. */
int i2c_add_adapter(struct i2c_adapter *adap);
int i2c_add_numbered_adapter(struct i2c_adapter *adap);
int devm_i2c_add_adapter(struct device *dev, struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *of_find_i2c_adapter_by_node(struct device_node *node);
/* Around the system sleep of the controller: transfers in between fail with -ESHUTDOWN. */
void i2c_mark_adapter_suspended(struct i2c_adapter *adap);
void i2c_mark_adapter_resumed(struct i2c_adapter *adap);

static inline u32 i2c_get_functionality(struct i2c_adapter *adap)
{
	/* A null functionality callback counts as no capabilities at all. */
	return adap->algo->functionality ? adap->algo->functionality(adap) : 0;
}
/* True only if every bit of func is offered. With functionality 0x1 (plain I2C), asking for
   I2C_FUNC_I2C | I2C_FUNC_SMBUS_PEC gives 0x9 & 0x1 = 0x1, which is not 0x9, so the result is
   false. A func of 0 always passes. */
static inline int i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	return (func & i2c_get_functionality(adap)) == func;
}

/* Clients. */
struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info);
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_verify_client(struct device *dev);
/* Takes a reference on the client's device; put_device() drops it. */
struct i2c_client *of_find_i2c_device_by_node(struct device_node *node);
/* The client at a firmware node, with a reference on its device; null when none is there. */
struct i2c_client *i2c_find_device_by_fwnode(struct fwnode_handle *fwnode);
const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client);
const struct i2c_device_id *i2c_client_get_device_id(const struct i2c_client *client);
const void *i2c_get_match_data(const struct i2c_client *client);

/* Drivers. */
int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);
#define i2c_add_driver(driver) i2c_register_driver(THIS_MODULE, driver)
#define module_i2c_driver(__i2c_driver) module_driver(__i2c_driver, i2c_add_driver, i2c_del_driver)

/* Transfers. */
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
/* Moves count bytes between buf and the client, with flags choosing the direction; i2c_master_recv
   and i2c_master_send fix the flags to I2C_M_RD or 0. */
int i2c_transfer_buffer_flags(const struct i2c_client *client, char *buf, int count, u16 flags);
static inline int i2c_master_recv(const struct i2c_client *client, char *buf, int count)
{
	return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}
static inline int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
	/* The const is cast away only so the send path can share i2c_transfer_buffer_flags with the
	   read path. */
	return i2c_transfer_buffer_flags(client, (char *)buf, count, 0);
}

#define I2C_LOCK_ROOT_ADAPTER 0x01
#define I2C_LOCK_SEGMENT 0x02
void i2c_lock_bus(struct i2c_adapter *adap, unsigned int flags);
int i2c_trylock_bus(struct i2c_adapter *adap, unsigned int flags);
void i2c_unlock_bus(struct i2c_adapter *adap, unsigned int flags);

/* SMBus transactions, done as I2C messages. Reads return the value or a negative errno. */
s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
static inline s32 i2c_smbus_read_word_swapped(const struct i2c_client *client, u8 command)
{
	/* Negative errnos pass through unswapped. A word read as 0x3412 becomes 0x1234, which suits
	   devices that send the high byte first. */
	s32 value = i2c_smbus_read_word_data(client, command);
	return (value < 0) ? value : (s32)__builtin_bswap16((u16)value);
}
static inline s32 i2c_smbus_write_word_swapped(const struct i2c_client *client, u8 command, u16 value)
{
	/* Swaps before sending, so a device expecting the high byte first receives 0x1234 as 0x12 then
	   0x34. */
	return i2c_smbus_write_word_data(client, command, __builtin_bswap16(value));
}
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				   const u8 *values);
