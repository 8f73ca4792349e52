// The test's side of the kernel shim: the driver's register windows as
// plain memory, a log of the kernel calls it made, injected failures, and
// entry points that reach the driver the way the kernel would.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The card's physical windows the shim backs with memory.
#define KSHIM_GPIO_PHYS 0xFFE0F000UL
#define KSHIM_GPIO_SIZE 0x300
#define KSHIM_MUX_PHYS 0xFFEE0000UL
#define KSHIM_MUX_SIZE 0x300

// A user address that copy_from_user cannot read.
#define KSHIM_BAD_USER ((void *)8)

// The block size the file layer reports for the file system holding /dev
// (devtmpfs on a kernel of 4 KiB pages).
#define KSHIM_BLOCK_SIZE 4096

enum kshim_fault {
    KSHIM_FAIL_NONE,
    KSHIM_FAIL_MAP_GPIO,
    KSHIM_FAIL_MAP_MUX,
    KSHIM_FAIL_CHRDEV,
    KSHIM_FAIL_CDEV_ADD,
    KSHIM_FAIL_CLASS,
    KSHIM_FAIL_DEVICE,
};

struct kshim_live {
    int mappings;  // ioremap not yet undone
    int regions;   // device numbers held
    int cdevs;     // character devices added
    int classes;
    int devices;
};

// Memory zeroed, log emptied, fault cleared; call before each test.
void kshim_reset(void);
void kshim_set_fault(enum kshim_fault f);

// Registers by physical address, as the big-endian bus sees them.
uint32_t kshim_reg(unsigned long phys);
void kshim_set_reg(unsigned long phys, uint32_t value);

// Log lines: "map ffe0f000+300", "unmap ffe0f000", "rd ffe0f108",
// "wr ffe0f108=00000040", "udelay 2", "chrdev linegate", "unchrdev",
// "cdev_init", "cdev_add", "cdev_del", "class linegate", "unclass",
// "device linegate", "undevice", "printk <text>", "copy 1",
// "file layer: request 2".
void kshim_log_enable(int on);
int kshim_log_size(void);
const char *kshim_log_at(int i);

// Yield between a register read and whatever follows, so that unlocked
// read-modify-writes of two threads overlap.
void kshim_yield_in_reads(int on);

struct kshim_live kshim_resources(void);
int kshim_stray_accesses(void);  // register accesses outside every live mapping
// Calls on what is not there: unmapping, deleting or destroying what was
// never made or is already gone, a device on a class that does not exist.
int kshim_misuse(void);

int kshim_init(void);     // init_module
void kshim_exit(void);    // cleanup_module
int kshim_dev_live(void); // the character device is reachable
// The file operations the driver registered; -ENXIO while no device is live.
// kshim_ioctl is an ioctl on the device node as Linux routes it: request 2
// is the file layer's own block-size query, answered before any driver (the
// size stored as an int at the argument taken as a user address, or
// -EFAULT), so it never reaches the driver. kshim_unlocked_ioctl calls the
// driver's handler itself, whatever the request.
long kshim_ioctl(unsigned int cmd, unsigned long arg);
long kshim_unlocked_ioctl(unsigned int cmd, unsigned long arg);
// The caller's memory that the file layer may store into (nullptr: none, as
// after a reset); the argument is never dereferenced outside it.
void kshim_user_memory(void *buf, size_t n);
long kshim_read(void *buf, size_t n);
long kshim_write(const void *buf, size_t n);
int kshim_open(void);
int kshim_release(void);

#ifdef __cplusplus
}
#endif
