// The 16 page types of the card's form handler (r582_web.h), each a get and
// most a set, with their values in page order.
#pragma once

#include <cstdint>

#include "platform/chassis/chassis_fw.h"

// One checked request: slot with a card, port 0-23, language 0 or 1, type
// 1-16; a set when `set`.
void r582_web_page(webs_t wp, int slot, int port, int language, int type, bool set);

// One statistical-multiplex row of a member port behind `prefix`.
void r582_web_row(webs_t wp, int slot, int port, const char* prefix, std::uint32_t share);

// The page functions.
void R582GeneralPageGet_no_refresh(webs_t wp, int slot, int port, int language);
void R582GeneralPageSet(webs_t wp, int slot, int port, int language);
void R582VideoPageGet(webs_t wp, int slot, int port, int language);
void R582VideoPageSet(webs_t wp, int slot, int port, int language);
void R582AudioPageGet(webs_t wp, int slot, int port, int language);
void R582AudioPageSet(webs_t wp, int slot, int port, int language);
void R582TsinfoPageGet(webs_t wp, int slot, int port, int language);
void R582TsinfoPageSet(webs_t wp, int slot, int port, int language);
void R582MonitorPageGet(webs_t wp, int slot, int port, int language);
void R582GeneralPageGet_auto_refresh(webs_t wp, int slot, int port, int language);
void R582ResetPageGet(webs_t wp, int slot, int port, int language);
void R582ResetPageSet(webs_t wp, int slot, int port, int language);
void R582EsPassPageGet(webs_t wp, int slot, int port, int language);
void R582EsPassPageSet(webs_t wp, int slot, int port, int language);
void R582LogoPageGet(webs_t wp, int slot, int port, int language);
void R582LogoPageSet(webs_t wp, int slot, int port, int language);
void R582MultiScreenPageGet(webs_t wp, int slot, int port, int language);
void R582MultiScreenPageSet(webs_t wp, int slot, int port, int language);
void R582StatMUXGet(webs_t wp, int slot, int port, int language);
void R582StatMUXSet(webs_t wp, int slot, int port, int language);
void R582VideoCardGet(webs_t wp, int slot, int port, int language);
void R582VideoCardSet(webs_t wp, int slot, int port, int language);
void R582AudioCardGet(webs_t wp, int slot, int port, int language);
void R582AudioCardSet(webs_t wp, int slot, int port, int language);
void R582TsinfoCardGet(webs_t wp, int slot, int port, int language);
void R582TsinfoCardSet(webs_t wp, int slot, int port, int language);
void R582BitrateStatisticPageGet(webs_t wp, int slot, int port, int language);
void R582EASCardGet(webs_t wp, int slot, int port, int language);
void R582EASCardSet(webs_t wp, int slot, int port, int language);
