/*
 * Models the SPI core's view of a bus: a controller with driver callbacks, the devices on its chip
 * selects, and messages made of transfers. A driver links spi_transfer entries into a spi_message
 * through transfer_list, then submits it with spi_sync or an inline helper that wraps a single
 * transfer. The controller struct holds the hooks a host driver fills in, plus the locks,
 * completion and current message it carries. Drivers bind to devices through spi_driver on
 * spi_bus_type.
 */
#pragma once
#include <linux/completion.h>
#include <linux/device.h>
#include <linux/list.h>
#include <linux/mod_devicetable.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct module;
struct spi_controller;

#define SPI_CPHA 0x01
#define SPI_CPOL 0x02
#define SPI_MODE_0 (0 | 0)
#define SPI_MODE_1 (0 | SPI_CPHA)
#define SPI_MODE_2 (SPI_CPOL | 0)
#define SPI_MODE_3 (SPI_CPOL | SPI_CPHA)
/* Keeps only the clock phase and polarity pair; a mode of SPI_MODE_3 | SPI_CS_HIGH (0x07) masked
   gives 0x03, which is SPI_MODE_3. */
#define SPI_MODE_X_MASK (SPI_CPOL | SPI_CPHA)
#define SPI_CS_HIGH 0x04
#define SPI_LSB_FIRST 0x08
#define SPI_3WIRE 0x10
#define SPI_LOOP 0x20
#define SPI_NO_CS 0x40
#define SPI_READY 0x80
#define SPI_TX_DUAL 0x100
#define SPI_TX_QUAD 0x200
#define SPI_RX_DUAL 0x400
#define SPI_RX_QUAD 0x800

/* Bit n-1 stands for n-bit words, so SPI_BPW_MASK(8) is 0x80; controllers OR these into
   bits_per_word_mask. */
#define SPI_BPW_MASK(bits) (1u << ((bits) - 1))
/* Sets bits min-1 through max-1. For min 4 and max 8, the high mask is 0xffffffff >> 24 = 0xff and
   the low clear is ~0x7, giving 0xf8. max must be 1 to 32 and min at least 1, or a shift reaches
   the width of the type. */
#define SPI_BPW_RANGE_MASK(min, max) ((0xffffffffu >> (32 - (max))) & ~((1u << ((min) - 1)) - 1))

/* A delay counted in the unit named by unit, either microseconds or nanoseconds; the u16 value
   caps it at 65535 units. */
struct spi_delay {
#define SPI_DELAY_UNIT_USECS 0
#define SPI_DELAY_UNIT_NSECS 1
	u16 value;
	u8 unit;
};

struct spi_device {
	struct device dev;
	struct spi_controller *controller;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	u32 mode;
	int irq;
	void *controller_state;
	char modalias[SPI_NAME_SIZE];
	struct spi_delay cs_setup;
	struct spi_delay cs_hold;
};

/* Valid only for a struct device that is the dev member of a spi_device. */
#define to_spi_device(d) container_of(d, struct spi_device, dev)

static inline void *spi_get_drvdata(const struct spi_device *spi)
{
	return dev_get_drvdata(&spi->dev);
}
static inline void spi_set_drvdata(struct spi_device *spi, void *data)
{
	dev_set_drvdata(&spi->dev, data);
}
/* Each device has one chip select here, so the index is ignored. */
static inline u8 spi_get_chipselect(const struct spi_device *spi, u8 /* idx */)
{
	return spi->chip_select;
}

/* spi_write and spi_read below set only one of tx_buf and rx_buf, so a transfer may run in one
   direction with the other buffer null. */
struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	unsigned cs_change : 1;
	u8 bits_per_word;
	struct spi_delay delay;
	u32 speed_hz;
	u32 effective_speed_hz;
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	void (*complete)(void *context);
	void *context;
	unsigned int frame_length;
	unsigned int actual_length;
	int status;
	struct list_head queue;
	void *state;
};

/* Resets only the two list heads and leaves the other fields as they are; transfers linked before
   are no longer reachable from the message. */
static inline void spi_message_init_no_memset(struct spi_message *m)
{
	INIT_LIST_HEAD(&m->transfers);
	INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_init(struct spi_message *m)
{
	/* memset leaves the list heads null rather than empty, so they are made to point at themselves
	   afterwards. */
	memset(m, 0, sizeof(*m));
	spi_message_init_no_memset(m);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}
static inline void spi_message_init_with_transfers(struct spi_message *m, struct spi_transfer *xfers,
						   unsigned int num_xfers)
{
	/* Transfers are appended in array order, so xfers[0] comes first in the message. */
	spi_message_init(m);
	for (unsigned int i = 0; i < num_xfers; i++)
		spi_message_add_tail(&xfers[i], m);
}

/* Filled in by a host driver. mode_bits lists the SPI_* flags it supports, in the same positions
   as spi_device.mode, and bits_per_word_mask lists the word sizes as built by SPI_BPW_MASK. */
struct spi_controller {
	struct device dev;
	s16 bus_num;
	u16 num_chipselect;
	u32 mode_bits;
	u32 bits_per_word_mask;
	u32 min_speed_hz;
	u32 max_speed_hz;
	u16 flags;
	/* The core resumes the controller's parent before each message and autosuspends it after. */
	bool auto_runtime_pm;
	bool must_async;

	int (*setup)(struct spi_device *spi);
	void (*cleanup)(struct spi_device *spi);
	int (*prepare_transfer_hardware)(struct spi_controller *ctlr);
	int (*unprepare_transfer_hardware)(struct spi_controller *ctlr);
	int (*prepare_message)(struct spi_controller *ctlr, struct spi_message *msg);
	int (*unprepare_message)(struct spi_controller *ctlr, struct spi_message *msg);
	void (*set_cs)(struct spi_device *spi, bool enable);
	/* 0 when the transfer is done, a positive value when spi_finalize_current_transfer() will follow. */
	int (*transfer_one)(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *xfer);
	void (*handle_err)(struct spi_controller *ctlr, struct spi_message *msg);

	struct mutex bus_lock_mutex;
	struct mutex io_mutex;
	struct completion xfer_completion;
	struct spi_message *cur_msg;
	bool suspended;
	bool registered;
	bool devm_allocated;
};

/* The master names are aliases, so drivers using either spelling reach the same struct and calls. */
#define spi_master spi_controller
#define to_spi_controller(d) container_of(d, struct spi_controller, dev)

static inline void *spi_controller_get_devdata(struct spi_controller *ctlr)
{
	return dev_get_drvdata(&ctlr->dev);
}
static inline void spi_controller_set_devdata(struct spi_controller *ctlr, void *data)
{
	dev_set_drvdata(&ctlr->dev, data);
}

/* Describes a device for spi_new_device by bus, chip select, mode, speed and irq. chip_select is
   u16 here, but spi_device keeps a u8. */
struct spi_board_info {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u32 mode;
};

struct spi_driver {
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	void (*remove)(struct spi_device *spi);
	void (*shutdown)(struct spi_device *spi);
	struct device_driver driver;
};

#define to_spi_driver(d) container_of(d, struct spi_driver, driver)

extern const struct bus_type spi_bus_type;

/* Controllers: allocated with size bytes of driver data behind dev_get_drvdata(). */
struct spi_controller *spi_alloc_host(struct device *dev, unsigned int size);
struct spi_controller *devm_spi_alloc_host(struct device *dev, unsigned int size);
int spi_register_controller(struct spi_controller *ctlr);
int devm_spi_register_controller(struct device *dev, struct spi_controller *ctlr);
void spi_unregister_controller(struct spi_controller *ctlr);
struct spi_controller *spi_controller_get(struct spi_controller *ctlr);
void spi_controller_put(struct spi_controller *ctlr);
int spi_controller_suspend(struct spi_controller *ctlr);
int spi_controller_resume(struct spi_controller *ctlr);
void spi_finalize_current_transfer(struct spi_controller *ctlr);
#define spi_alloc_master spi_alloc_host
#define devm_spi_alloc_master devm_spi_alloc_host
#define spi_register_master spi_register_controller
#define devm_spi_register_master devm_spi_register_controller
#define spi_master_get_devdata spi_controller_get_devdata
#define spi_master_suspend spi_controller_suspend
#define spi_master_resume spi_controller_resume

/* Devices. */
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip);
void spi_unregister_device(struct spi_device *spi);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);
const void *spi_get_device_match_data(const struct spi_device *sdev);
int spi_setup(struct spi_device *spi);

/* Drivers. */
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
void spi_unregister_driver(struct spi_driver *sdrv);
/* The owner passed is THIS_MODULE of whichever module expands the macro. */
#define spi_register_driver(driver) __spi_register_driver(THIS_MODULE, driver)
/* Expands through module_driver into init and exit functions that register and unregister the
   driver. */
#define module_spi_driver(__spi_driver) module_driver(__spi_driver, spi_register_driver, spi_unregister_driver)

/* Transfers: each message runs with the controller to itself, chip select held across it. */
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_controller *ctlr);
int spi_bus_unlock(struct spi_controller *ctlr);
static inline int spi_sync_transfer(struct spi_device *spi, struct spi_transfer *xfers, unsigned int num_xfers)
{
	/* The message lives on this call's stack, so it suits only spi_sync, which runs the message
	   within the call. */
	struct spi_message msg;
	spi_message_init_with_transfers(&msg, xfers, num_xfers);
	return spi_sync(spi, &msg);
}
static inline int spi_write(struct spi_device *spi, const void *buf, size_t len)
{
	/* Zero-initialised, so cs_change, bits_per_word, speed_hz and the delay start at zero and
	   rx_buf stays null. */
	struct spi_transfer t = {};
	t.tx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}
static inline int spi_read(struct spi_device *spi, void *buf, size_t len)
{
	struct spi_transfer t = {};
	t.rx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);
