// The card's web pages: the tree-menu entries of a slot and the form
// handler of the 16 page types. Every value shown or set goes through the
// variable layer, except the computed read-outs below. Answers are values
// separated by "<*2*>" within a group, groups by "<*1*>" and repeated rows
// by "<*3*>"; texts that come from streams or users are HTML-escaped, so
// they can neither add markup nor shift a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/chassis/chassis_fw.h"

struct R582CardObj;

inline constexpr char R582_WEB_GROUP[] = "<*1*>";
inline constexpr char R582_WEB_VALUE[] = "<*2*>";
inline constexpr char R582_WEB_ROW[] = "<*3*>";

// Mux-card callbacks.
void formR582(webs_t wp);
// Slot 0-5, language 0 (English) or 1 (Chinese); 0, or -1 when refused.
int R582TreeMenu(webs_t wp, int slot, int language);

// A PID or programme number behind `prefix`: hex ("0x..") in display mode 1.
void websPidWrite(webs_t wp, const char* prefix, std::uint32_t value, int mode);

// HTML-escapes at most `max_in` bytes of `text` (up to its end) into out
// (always terminated); the length written.
std::size_t r582_html_escape(const char* text, std::size_t max_in, char* out, std::size_t out_size);

// Names in answers and sets: a name may hold what looks like a separator
// (a stream's service name goes out unchanged). The answer writes every
// "<*" as "<**", so no name splits a field, and a set reads it back; a name
// without "<*" is written as it is.
std::string r582_web_name_escape(const char* text);
std::string r582_web_name_unescape(const char* text);
// Whether a text holds one of the answers' separators.
bool r582_web_has_separator(const char* text);

// Output bit rate (bit/s) of every used port: video, and audio 0 and 1
// where their work mode is not 0.
std::uint64_t R582GetAllPortBitrate(int slot);
// A member port's share of its group's system rate by weight, the members'
// audio deducted, held to the group's minimum and maximum; 0 for a port
// outside the group.
std::uint32_t r582_StatMuxWeightGet(R582CardObj* obj, int port, int group);
// One row per member port of a group.
void r582_webStatMuxGet(webs_t wp, int slot, int group);
// Entries of a port that pass through.
int R582EspassOpen(R582CardObj* obj, int port);
// The 3-letter code of the first ISO 639 descriptor among a stream's
// descriptors into out (4 bytes); 0, or -1 when there is none.
int r582GetISO639Language(const std::uint8_t* es_info, std::uint32_t length, char* out);
// What a candidate stream is, from its type and descriptors.
void r582GetEsInfoFromTsParse(std::uint8_t stream_type, const std::uint8_t* es_info, std::uint32_t length, char* out,
                              std::size_t size);
