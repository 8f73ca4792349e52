// Globals the card's start-up owns, for test programs that run the link
// without it.
#include "app_r582/core/pthread_link.h"

pthread_link_handle glb_link_layer = nullptr;
int dsp_ack_enable_flag = 1;
