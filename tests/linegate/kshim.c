/*
 * User-space shim of the kernel calls the GPIO driver makes. The two
 * register windows are plain memory, each register access is one atomic
 * 32-bit access in big-endian byte order (as the bus does it), and every
 * call is logged for the tests.
 */
#include "kshim.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kshim_control.h"

/* A full log drops later lines instead of wrapping, so an index a test took earlier keeps naming
   the same line. A line holds at most 95 characters and its terminator; longer text is cut. */
#define LOG_LINES 4096
#define LOG_WIDTH 96
#define MAPPINGS 8

/* Guards appending to the log and word_at's scan of the mapping table. It is not recursive, so
   logf_ must not be called while it is held. */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char log_lines[LOG_LINES][LOG_WIDTH];
static int log_size;
static int log_on = 1;
static int yield_in_reads;
static int stray;
static int misuse;
static enum kshim_fault fault;
static uint8_t *user_mem;
static size_t user_len;

/* word-aligned, so each register is one atomic word */
static uint32_t gpio_mem[KSHIM_GPIO_SIZE / 4];
static uint32_t mux_mem[KSHIM_MUX_SIZE / 4];

/* A slot is free when virt is NULL; phys and size then keep stale values and mean nothing. */
struct mapping {
	unsigned long phys;
	size_t size;
	uint8_t *virt;
};
static struct mapping maps[MAPPINGS];

static struct kshim_live live;
static const struct file_operations *fops;
/* Set by alloc_chrdev_region and compared by the unregister, create and destroy calls to catch a
   wrong number. kshim_reset leaves it alone; the live counts tell whether it is still held. */
static dev_t devno_given;
/* Only the addresses matter: they serve as the handles given to the driver and are compared, never
   read through. */
static struct {
	int dummy;
} the_class, the_device;

static void logf_(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logf_(const char *fmt, ...)
{
	va_list ap;

	if (!__atomic_load_n(&log_on, __ATOMIC_RELAXED))
		return;
	pthread_mutex_lock(&mu);
	if (log_size < LOG_LINES) {
		va_start(ap, fmt);
		vsnprintf(log_lines[log_size++], LOG_WIDTH, fmt, ap);
		va_end(ap);
	}
	pthread_mutex_unlock(&mu);
}

static uint8_t *region(unsigned long phys, size_t size)
{
	/* The whole range must fit, and its end may equal the window's end. For example, ffe0f108 with
	   size 4 gives byte offset 0x108 into gpio_mem. */
	if (phys >= KSHIM_GPIO_PHYS && phys + size <= KSHIM_GPIO_PHYS + KSHIM_GPIO_SIZE)
		return (uint8_t *)gpio_mem + (phys - KSHIM_GPIO_PHYS);
	if (phys >= KSHIM_MUX_PHYS && phys + size <= KSHIM_MUX_PHYS + KSHIM_MUX_SIZE)
		return (uint8_t *)mux_mem + (phys - KSHIM_MUX_PHYS);
	return NULL;
}

static uint32_t from_be(uint32_t raw)
{
	uint8_t b[4];

	/* Going through bytes gives the same result on any host. The value 0x40 is stored as 00 00 00
	   40, which a little-endian host loads as 0x40000000 and this turns back into 0x40. */
	memcpy(b, &raw, 4);
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static uint32_t to_be(uint32_t v)
{
	uint8_t b[4] = { (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v };
	uint32_t raw;

	memcpy(&raw, b, 4);
	return raw;
}

/* The live mapping holding the word at addr, or NULL (counted as stray). */
static uint32_t *word_at(const void *addr, unsigned long *phys)
{
	const uint8_t *a = (const uint8_t *)addr;
	int i;

	pthread_mutex_lock(&mu);
	for (i = 0; i < MAPPINGS; i++) {
		/* All four bytes must lie inside the mapping: in a 0x300 window offset 0x2fc is the last
		   accepted. An unmapped window is skipped although its memory still exists, so use after
		   iounmap counts as stray. */
		if (maps[i].virt && a >= maps[i].virt && a + 4 <= maps[i].virt + maps[i].size) {
			*phys = maps[i].phys + (unsigned long)(a - maps[i].virt);
			pthread_mutex_unlock(&mu);
			return (uint32_t *)(void *)a;
		}
	}
	pthread_mutex_unlock(&mu);
	__atomic_add_fetch(&stray, 1, __ATOMIC_RELAXED);
	return NULL;
}

void __iomem *ioremap(unsigned long phys, size_t size)
{
	uint8_t *mem = region(phys, size);
	int i;

	/* An injected failure applies only to a mapping that starts exactly at the window's base. An
	   address outside both windows fails the same way, through the NULL from region. */
	if ((fault == KSHIM_FAIL_MAP_GPIO && phys == KSHIM_GPIO_PHYS) ||
	    (fault == KSHIM_FAIL_MAP_MUX && phys == KSHIM_MUX_PHYS) || !mem) {
		logf_("map %lx+%zx failed", phys, size);
		return NULL;
	}
	for (i = 0; i < MAPPINGS; i++) {
		if (!maps[i].virt) {
			maps[i].phys = phys;
			maps[i].size = size;
			maps[i].virt = mem;
			live.mappings++;
			logf_("map %lx+%zx", phys, size);
			return mem;
		}
	}
	return NULL;
}

void iounmap(volatile void __iomem *addr)
{
	int i;

	/* Only the exact address ioremap returned matches, not one inside the window. If a window is
	   mapped twice, both slots hold the same address and one call frees just the first. */
	for (i = 0; i < MAPPINGS; i++) {
		if (maps[i].virt && maps[i].virt == (const volatile uint8_t *)addr) {
			logf_("unmap %lx", maps[i].phys);
			maps[i].virt = NULL;
			live.mappings--;
			return;
		}
	}
	misuse++;
	logf_("unmap of an address never mapped");
}

unsigned int ioread32be(const void __iomem *addr)
{
	unsigned long phys;
	uint32_t *w = word_at(addr, &phys);
	uint32_t v;

	/* A stray read yields all ones and leaves no "rd" line; word_at's counter is its only trace. */
	if (!w)
		return 0xFFFFFFFFu;
	v = from_be(__atomic_load_n(w, __ATOMIC_RELAXED));
	logf_("rd %lx", phys);
	if (__atomic_load_n(&yield_in_reads, __ATOMIC_RELAXED))
		sched_yield();
	return v;
}

void iowrite32be(u32 value, void __iomem *addr)
{
	unsigned long phys;
	uint32_t *w = word_at(addr, &phys);

	if (!w)
		return;
	__atomic_store_n(w, to_be(value), __ATOMIC_RELAXED);
	logf_("wr %lx=%08x", phys, value);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	logf_("copy %lu", n);
	/* The result is the number of bytes not copied, so a bad address returns n with the
	   destination untouched. The first 4096 addresses stand for unreadable memory, which covers
	   KSHIM_BAD_USER at 8. The log line comes first, so failed attempts are logged too. */
	if ((uintptr_t)from < 4096)
		return n;
	memcpy(to, from, n);
	return 0;
}

void udelay(unsigned long usecs)
{
	/* Nothing really waits; tests check the delays by their log lines. */
	logf_("udelay %lu", usecs);
}

void kshim_spin_lock(spinlock_t *lock)
{
	/* The exchange returns the old value, so 0 means this caller took the lock. Acquire pairs with
	   the release store in kshim_spin_unlock, making the previous holder's writes visible.
	   Yielding lets a descheduled holder run. */
	while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		sched_yield();
}

void kshim_spin_unlock(spinlock_t *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

int printk(const char *fmt, ...)
{
	char text[LOG_WIDTH];
	va_list ap;
	size_t n;

	/* Testing fmt[1] keeps the skip from stepping past the terminator of a one-character string. */
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2; /* the level prefix */
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	n = strlen(text);
	if (n && text[n - 1] == '\n')
		text[n - 1] = 0;
	logf_("printk %s", text);
	return 0;
}

/* The major is always 240 and first becomes the minor, so tests can expect a fixed number in the
   driver's message. */
int alloc_chrdev_region(dev_t *dev, unsigned int first, unsigned int count, const char *name)
{
	if (fault == KSHIM_FAIL_CHRDEV) {
		logf_("chrdev %s failed", name);
		return -EBUSY;
	}
	*dev = devno_given = (dev_t)(240u << MINORBITS | first);
	live.regions += (int)count;
	logf_("chrdev %s", name);
	return 0;
}

void unregister_chrdev_region(dev_t dev, unsigned int count)
{
	/* A wrong number or too large a count is recorded as misuse and leaves the count as it was, so
	   it cannot go negative. */
	if (dev == devno_given && live.regions >= (int)count)
		live.regions -= (int)count;
	else
		misuse++;
	logf_("unchrdev");
}

void cdev_init(struct cdev *cdev, const struct file_operations *ops)
{
	memset(cdev, 0, sizeof *cdev);
	cdev->ops = ops;
	logf_("cdev_init");
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	if (fault == KSHIM_FAIL_CDEV_ADD) {
		logf_("cdev_add failed");
		return -EBUSY;
	}
	cdev->dev = dev;
	/* From here the kshim_* entry points reach the driver, so its state must be ready before this
	   call. The ops come from cdev_init, which must run first because it clears the whole
	   structure. */
	fops = cdev->ops;
	live.cdevs += (int)count;
	logf_("cdev_add");
	return 0;
}

void cdev_del(struct cdev *cdev)
{
	if (live.cdevs > 0 && cdev->ops == fops)
		live.cdevs--;
	else
		misuse++;
	fops = NULL;
	logf_("cdev_del");
}

struct class *kshim_class_create(struct module *owner, const char *name)
{
	(void)owner;
	if (fault == KSHIM_FAIL_CLASS) {
		logf_("class %s failed", name);
		/* Failure is an encoded error pointer, not NULL, so the driver has to test it with IS_ERR
		   or the like. */
		return (struct class *)ERR_PTR(-ENOMEM);
	}
	live.classes++;
	logf_("class %s", name);
	return (struct class *)&the_class;
}

void class_destroy(struct class *cls)
{
	if (cls == (struct class *)&the_class && live.classes > 0)
		live.classes--;
	else
		misuse++;
	logf_("unclass");
}

struct device *device_create(struct class *cls, struct device *parent, dev_t dev, void *drvdata,
			     const char *fmt, ...)
{
	(void)parent;
	(void)drvdata;
	/* The class and the device number must both exist already. This is checked before the injected
	   fault, so a wrong order counts as misuse even in a failure test. */
	if (cls != (struct class *)&the_class || !live.classes || dev != devno_given || !live.regions) {
		misuse++;
		logf_("device %s on no class or number", fmt);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	if (fault == KSHIM_FAIL_DEVICE) {
		logf_("device %s failed", fmt);
		return (struct device *)ERR_PTR(-ENOMEM);
	}
	live.devices++;
	logf_("device %s", fmt);
	return (struct device *)&the_device;
}

void device_destroy(struct class *cls, dev_t dev)
{
	if (cls == (struct class *)&the_class && dev == devno_given && live.devices > 0)
		live.devices--;
	else
		misuse++;
	logf_("undevice");
}

/* --- the test's side */

void kshim_reset(void)
{
	/* These are plain stores made without the lock, so no other thread may be using the shim
	   during a reset. */
	memset(gpio_mem, 0, sizeof gpio_mem);
	memset(mux_mem, 0, sizeof mux_mem);
	memset(maps, 0, sizeof maps);
	memset(&live, 0, sizeof live);
	log_size = 0;
	log_on = 1;
	yield_in_reads = 0;
	stray = 0;
	misuse = 0;
	fault = KSHIM_FAIL_NONE;
	fops = NULL;
	user_mem = NULL;
	user_len = 0;
}

void kshim_set_fault(enum kshim_fault f) { fault = f; }

uint32_t kshim_reg(unsigned long phys)
{
	/* Looks the address up by window, not by mapping, so tests can preset registers before the
	   load and inspect them after the unload without adding log lines or stray counts. */
	uint8_t *m = region(phys, 4);

	return m ? from_be(__atomic_load_n((uint32_t *)(void *)m, __ATOMIC_RELAXED)) : 0xFFFFFFFFu;
}

void kshim_set_reg(unsigned long phys, uint32_t value)
{
	uint8_t *m = region(phys, 4);

	if (m)
		__atomic_store_n((uint32_t *)(void *)m, to_be(value), __ATOMIC_RELAXED);
}

void kshim_log_enable(int on) { __atomic_store_n(&log_on, on, __ATOMIC_RELAXED); }
int kshim_log_size(void) { return log_size; }
/* An index out of range gives an empty string, not NULL, so callers can build a std::string from
   the result directly. */
const char *kshim_log_at(int i) { return i >= 0 && i < log_size ? log_lines[i] : ""; }
void kshim_yield_in_reads(int on) { __atomic_store_n(&yield_in_reads, on, __ATOMIC_RELAXED); }
struct kshim_live kshim_resources(void) { return live; }
int kshim_stray_accesses(void) { return __atomic_load_n(&stray, __ATOMIC_RELAXED); }
int kshim_misuse(void) { return misuse; }

int kshim_init(void) { return init_module(); }
void kshim_exit(void) { cleanup_module(); }
int kshim_dev_live(void) { return fops != NULL && live.cdevs > 0; }

void kshim_user_memory(void *buf, size_t n)
{
	user_mem = buf;
	user_len = buf ? n : 0;
}

/*
 * The file layer's block-size query (FIGETBSZ, request 2): put_user of an
 * int at the argument. Only the memory the test handed over is the
 * caller's; any other address faults, as an unmapped one would.
 */
static long file_layer_block_size(unsigned long arg)
{
	const int size = KSHIM_BLOCK_SIZE;
	uintptr_t base = (uintptr_t)user_mem;

	logf_("file layer: request 2");
	/* The length test comes first because user_len - sizeof size would wrap for a shorter buffer.
	   With 16 bytes and a 4-byte int, offset 12 passes and 13 faults. Comparing offsets also
	   avoids overflow in arg + size. */
	if (!user_mem || user_len < sizeof size || arg < base || arg - base > user_len - sizeof size)
		return -EFAULT;
	memcpy(user_mem + (arg - base), &size, sizeof size);
	return 0;
}

/*
 * The file layer's other requests of its own (FIOCLEX and the like) lie far
 * above the driver's numbers and are unknown to the driver anyway; only 2
 * falls among them.
 */
long kshim_ioctl(unsigned int cmd, unsigned long arg)
{
	/* Without a live device even request 2 gets -ENXIO, as there is no node to open. */
	if (!fops)
		return -ENXIO;
	if (cmd == 2)
		return file_layer_block_size(arg);
	/* The handler gets a NULL file, so this works only while the driver does not use that
	   argument. */
	return fops->unlocked_ioctl(NULL, cmd, arg);
}

long kshim_unlocked_ioctl(unsigned int cmd, unsigned long arg)
{
	return fops ? fops->unlocked_ioctl(NULL, cmd, arg) : -ENXIO;
}

long kshim_read(void *buf, size_t n)
{
	/* The file and the offset pointer are both NULL; a driver that starts using either needs real
	   objects here and in kshim_write. */
	return fops ? (long)fops->read(NULL, (char *)buf, n, NULL) : -ENXIO;
}

long kshim_write(const void *buf, size_t n)
{
	return fops ? (long)fops->write(NULL, (const char *)buf, n, NULL) : -ENXIO;
}

int kshim_open(void) { return fops ? fops->open(NULL, NULL) : -ENXIO; }
int kshim_release(void) { return fops ? fops->release(NULL, NULL) : -ENXIO; }
