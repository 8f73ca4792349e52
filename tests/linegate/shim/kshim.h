/*
 * The kernel calls the GPIO driver uses, as a user-space shim: the driver's
 * source compiles against this instead of the kernel's headers, and the
 * shim records what it does (kshim_control.h is the test's side).
 * C only, as the driver is.
 */
#ifndef KSHIM_H
#define KSHIM_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define __iomem
#define __user

typedef uint32_t u32;

struct module;
struct inode;
struct file;
struct class;
struct device;

/* Null here, so an owner field set from it carries no module. */
#define THIS_MODULE ((struct module *)0)
/* The module macros all turn into this declaration. It may be repeated at file scope and uses up
   the semicolon after the macro. Since module_param does nothing else, a parameter keeps its
   initial value unless other code assigns it. */
#define KSHIM_DECL_SINK extern int kshim_module_info_sink
#define MODULE_LICENSE(x) KSHIM_DECL_SINK
#define MODULE_DESCRIPTION(x) KSHIM_DECL_SINK
#define MODULE_PARM_DESC(name, text) KSHIM_DECL_SINK
#define module_param(name, type, perm) KSHIM_DECL_SINK

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* An octal escape takes at most three digits, so this is the byte 1 followed by the character 3.
   It is joined to the format literal that follows it. */
#define KERN_ERR "\0013"
#define KERN_INFO "\0016"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define MINORBITS 20
/* The major number sits above the low 20 bits: 0x0F000005 splits into major 240 and minor 5. */
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & ((1U << MINORBITS) - 1)))

struct file_operations {
	struct module *owner;
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
};

struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
};

int alloc_chrdev_region(dev_t *dev, unsigned int first, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t dev, unsigned int count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

struct class *kshim_class_create(struct module *owner, const char *name);
#define class_create(owner, name) kshim_class_create(owner, name)
void class_destroy(struct class *cls);
struct device *device_create(struct class *cls, struct device *parent, dev_t dev, void *drvdata,
			     const char *fmt, ...);
void device_destroy(struct class *cls, dev_t dev);

#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
/* Error codes -1 to -4095 become the highest addresses when cast, so one unsigned comparison finds
   them. -12 qualifies, while a null pointer doesn't and needs its own test. */
static inline int IS_ERR(const void *ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }

void __iomem *ioremap(unsigned long phys, size_t size);
void iounmap(volatile void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
void iowrite32be(u32 value, void __iomem *addr);

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

void udelay(unsigned long usecs);

/* A real spinning lock, so that two test threads exclude each other. */
typedef struct {
	/* 0 means free, the state spin_lock_init sets; it must be set before the first lock. */
	int locked;
} spinlock_t;
void kshim_spin_lock(spinlock_t *lock);
void kshim_spin_unlock(spinlock_t *lock);
#define spin_lock_init(lock) ((lock)->locked = 0)
/* A macro because it assigns to the caller's flags variable by name. There is no interrupt state
   to save, so flags is just 0. */
#define spin_lock_irqsave(lock, flags) \
	do { \
		(flags) = 0; \
		kshim_spin_lock(lock); \
	} while (0)
#define spin_unlock_irqrestore(lock, flags) \
	do { \
		(void)(flags); \
		kshim_spin_unlock(lock); \
	} while (0)

/* The driver's entry and exit points, declared so that code outside its source can call them as
   ordinary functions. */
int init_module(void);
void cleanup_module(void);

#endif
