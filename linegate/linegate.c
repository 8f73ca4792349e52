// SPDX-License-Identifier: GPL-2.0
/*
 * linegate: the card's general-purpose I/O pins as one character device,
 * /dev/linegate. Requests take pin << 16 | value.
 *
 * Written against interfaces that the card's kernel (3.8) and Debian 12's
 * kernel (6.1) both have, so the same source builds for both.
 */
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/io.h>
#include <linux/uaccess.h>
#include <linux/delay.h>
#include <linux/spinlock.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("GPIO lines of the card");

/*
 * Request 2 never reaches this driver on Linux: the file layer answers
 * request number 2 itself for every file (FIGETBSZ), storing the block size
 * of the file system holding the node as an int at the argument taken as a
 * user address. It stays in the request table all the same; no caller of
 * this system sends it.
 */
#define GPIO_SET_DIRECTION_INPUT 1
#define GPIO_SET_DIRECTION_OUTPUT 2
#define GPIO_SET_VALUE 3
#define GPIO_GET_VALUE 4
#define GPIP_IOCTL_OPT_NUMS 5

#define LINEGATE_NAME "linegate"

#define GPIO_CONTROLLERS 3
#define GPIO_PINS (GPIO_CONTROLLERS * 32)
#define GPIO_CONTROLLER_STRIDE 0x100
#define GPIO_WINDOW_SIZE (GPIO_CONTROLLERS * GPIO_CONTROLLER_STRIDE)
#define GPIO_DIR 0x00 /* bit set: output */
#define GPIO_DAT 0x08

#define MUX_WINDOW_SIZE 0x300
#define MUX_WORD 0x64
#define MUX_VALUE 0xF8000000u

#define STEP_DELAY_US 2

/*
 * Physical bases of the two windows. The defaults are the card's; the
 * parameters exist only so that a test machine can point the driver at
 * memory of its own.
 */
static unsigned long gpio_base = 0xFFE0F000UL;
static unsigned long mux_base = 0xFFEE0000UL;
module_param(gpio_base, ulong, 0444);
MODULE_PARM_DESC(gpio_base, "physical base of the GPIO controllers (tests only)");
module_param(mux_base, ulong, 0444);
MODULE_PARM_DESC(mux_base, "physical base of the pin-multiplexing window (tests only)");

static void __iomem *gpio_regs;
static dev_t linegate_devno;
static struct cdev linegate_cdev;
static struct class *linegate_class;

/*
 * One lock per controller: the watchdog line and the chips' reset lines
 * share controller 1, and an unlocked read-modify-write of one could undo
 * the other's change.
 */
static spinlock_t gpio_lock[GPIO_CONTROLLERS];

static void __iomem *pin_register(unsigned int pin, unsigned int reg)
{
	return gpio_regs + (pin / 32) * GPIO_CONTROLLER_STRIDE + reg;
}

static u32 pin_mask(unsigned int pin)
{
	return 0x80000000u >> (pin % 32);
}

/* The controller's registers are big-endian, as on the card's processor. */
static void pin_update(unsigned int pin, unsigned int reg, int set)
{
	void __iomem *addr = pin_register(pin, reg);
	unsigned long flags;
	u32 v;

	spin_lock_irqsave(&gpio_lock[pin / 32], flags);
	v = ioread32be(addr);
	if (set)
		v |= pin_mask(pin);
	else
		v &= ~pin_mask(pin);
	iowrite32be(v, addr);
	spin_unlock_irqrestore(&gpio_lock[pin / 32], flags);
	udelay(STEP_DELAY_US);
}

static void pin_make_input(unsigned int pin)
{
	pin_update(pin, GPIO_DIR, 0);
}

/* The level goes out before and after the direction changes, so the line
 * never drives a stale level. */
static void pin_make_output(unsigned int pin, int value)
{
	pin_update(pin, GPIO_DAT, value);
	pin_update(pin, GPIO_DIR, 1);
	pin_update(pin, GPIO_DAT, value);
}

static int pin_read(unsigned int pin)
{
	return (ioread32be(pin_register(pin, GPIO_DAT)) & pin_mask(pin)) ? 1 : 0;
}

static long linegate_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	/* The argument is one 32-bit word, also where a long is wider. */
	u32 word = (u32)arg;
	unsigned int pin = word >> 16;

	if (cmd < GPIO_SET_DIRECTION_INPUT || cmd >= GPIP_IOCTL_OPT_NUMS)
		return 0;
	if (pin >= GPIO_PINS)
		return -EINVAL;

	switch (cmd) {
	case GPIO_SET_DIRECTION_INPUT:
		pin_make_input(pin);
		return 0;
	case GPIO_SET_DIRECTION_OUTPUT:
		pin_make_output(pin, (word & 0xFFFF) != 0);
		return 0;
	case GPIO_SET_VALUE:
		pin_update(pin, GPIO_DAT, (word & 0xFF) != 0);
		return 0;
	default:
		return pin_read(pin);
	}
}

static int linegate_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int linegate_release(struct inode *inode, struct file *file)
{
	return 0;
}

/* read and write move no data; they only answer whether the first byte of
 * the buffer is 1 to 63. -1 is the interface's answer for any other byte. */
static int first_byte_ok(const char __user *buf, size_t count, int *ok)
{
	unsigned char c;

	if (count == 0) {
		*ok = 0;
		return 0;
	}
	if (copy_from_user(&c, buf, 1))
		return -EFAULT;
	*ok = c >= 1 && c <= 63;
	return 1;
}

static ssize_t linegate_read(struct file *file, char __user *buf, size_t count, loff_t *off)
{
	int ok;
	int r = first_byte_ok(buf, count, &ok);

	if (r <= 0)
		return r;
	return ok ? 1 : -1;
}

static ssize_t linegate_write(struct file *file, const char __user *buf, size_t count, loff_t *off)
{
	int ok;
	int r = first_byte_ok(buf, count, &ok);

	if (r <= 0)
		return r;
	return ok ? (ssize_t)count : -1;
}

static const struct file_operations linegate_fops = {
	.owner = THIS_MODULE,
	.open = linegate_open,
	.release = linegate_release,
	.read = linegate_read,
	.write = linegate_write,
	.unlocked_ioctl = linegate_ioctl,
};

static void config_gpio_pin(void)
{
	static const unsigned int high_outputs[] = { 57, 78, 79 };
	static const unsigned int inputs[] = { 80, 81, 82 };
	unsigned int i;

	/* one watchdog pulse */
	pin_make_output(58, 0);
	udelay(STEP_DELAY_US);
	pin_make_output(58, 1);
	udelay(STEP_DELAY_US);
	pin_make_output(58, 0);

	for (i = 0; i < ARRAY_SIZE(high_outputs); i++)
		pin_make_output(high_outputs[i], 1);
	for (i = 0; i < ARRAY_SIZE(inputs); i++)
		pin_make_input(inputs[i]);
}

/*
 * The pins are set up before the device goes live, so no request can reach
 * an unmapped window; teardown runs in the reverse order.
 */
int init_module(void)
{
	void __iomem *mux;
	struct device *dev;
	int i, err;

	for (i = 0; i < GPIO_CONTROLLERS; i++)
		spin_lock_init(&gpio_lock[i]);

	gpio_regs = ioremap(gpio_base, GPIO_WINDOW_SIZE);
	if (!gpio_regs) {
		printk(KERN_ERR "linegate: cannot map the GPIO window at 0x%lx\n", gpio_base);
		return -ENOMEM;
	}
	mux = ioremap(mux_base, MUX_WINDOW_SIZE);
	if (!mux) {
		printk(KERN_ERR "linegate: cannot map the pin-multiplexing window at 0x%lx\n", mux_base);
		err = -ENOMEM;
		goto unmap;
	}
	iowrite32be(MUX_VALUE, mux + MUX_WORD);
	iounmap(mux);
	printk(KERN_INFO "config_gpio_pin\n");
	config_gpio_pin();

	if (alloc_chrdev_region(&linegate_devno, 0, 1, LINEGATE_NAME) < 0) {
		printk(KERN_ERR "Error registering linegate character device\n");
		err = -ENODEV;
		goto unmap;
	}
	printk(KERN_INFO "linegate major#: %d, minor#: %d\n", MAJOR(linegate_devno), MINOR(linegate_devno));

	cdev_init(&linegate_cdev, &linegate_fops);
	linegate_cdev.owner = THIS_MODULE;
	err = cdev_add(&linegate_cdev, linegate_devno, 1);
	if (err) {
		printk(KERN_ERR "Error adding linegate.. error no:%d\n", err);
		err = -EINVAL;
		goto release;
	}

	linegate_class = class_create(THIS_MODULE, LINEGATE_NAME);
	if (IS_ERR(linegate_class)) {
		err = PTR_ERR(linegate_class);
		printk(KERN_ERR "linegate: cannot create the device class: %d\n", err);
		goto del;
	}
	dev = device_create(linegate_class, NULL, linegate_devno, NULL, LINEGATE_NAME);
	if (IS_ERR(dev)) {
		err = PTR_ERR(dev);
		printk(KERN_ERR "linegate: cannot create the device: %d\n", err);
		goto destroy_class;
	}
	return 0;

destroy_class:
	class_destroy(linegate_class);
del:
	cdev_del(&linegate_cdev);
release:
	unregister_chrdev_region(linegate_devno, 1);
unmap:
	iounmap(gpio_regs);
	gpio_regs = NULL;
	return err;
}

void cleanup_module(void)
{
	device_destroy(linegate_class, linegate_devno);
	class_destroy(linegate_class);
	cdev_del(&linegate_cdev);
	unregister_chrdev_region(linegate_devno, 1);
	iounmap(gpio_regs);
	gpio_regs = NULL;
}
