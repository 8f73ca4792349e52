/* Stand-in for the kernel header: every one leads to the shim. */
#include "../kshim.h"
