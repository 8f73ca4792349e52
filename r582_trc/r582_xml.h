// The XML store's side in the module: the file descriptor of each slot, the
// tag tables that map every stored node to a byte range of the block, and
// the handlers that expand arrays of structures into "idx%d" children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "r582_trc/r582_param.h"
#include "r582_trc/r582_records.h"

inline constexpr int R582_XML_ROOT_ROWS = 10;

extern R582XmlFileDesc R582XmlParamFile[MAX_BOARD_NUM];
// The default block every slot load fills and copies from.
extern R582CardParamT R582DefaultParameter;

// Fills `block` with the slot's defaults and (re)initialises its descriptor.
void R582XmlLoadDefaultParam(int slot, R582CardParamT* block);

// The file's name of the block's byte `offset`: the node path below the
// root ("params/idx0/port_param/idx3/VidParams/idx0/vidEncGopLen", an array
// element with its index in brackets), or "" where no row keeps the byte.
std::string r582_xml_field_name(std::size_t offset);

// Tag tables, from the root down.
extern const R582XmlTagRow xmlR582CardParamT[10];
extern const R582XmlTagRow xmlTsParseParamsT[3];
extern const R582XmlTagRow xmlPsiT[3];
extern const R582XmlTagRow xmlProgramT[11];
extern const R582XmlTagRow xmlTrackT[5];
extern const R582XmlTagRow xmlEsInfoT[2];
extern const R582XmlTagRow xmlEsInfoParamT[7];
extern const R582XmlTagRow xmlR582PsiStoreT[10];
extern const R582XmlTagRow xmlR582SystemParamT[8];
extern const R582XmlTagRow xmlR582PortParamT[12];
extern const R582XmlTagRow xmlR582CtlParamT[11];
extern const R582XmlTagRow xmlR582VidParamT[39];
extern const R582XmlTagRow xmlR582AudParamT[21];
extern const R582XmlTagRow xmlR582IpSendParamT[19];
extern const R582XmlTagRow xmlR582TsRcvParamT[18];
extern const R582XmlTagRow xmlR582LogoParamT[20];
extern const R582XmlTagRow xmlR582MsParamT[15];
extern const R582XmlTagRow xmlR582StatMuxParamT[10];
extern const R582XmlTagRow xmlR582SysStatusT[33];
extern const R582XmlTagRow xmlR582CardSysParamT[29];
extern const R582XmlTagRow xmlR582ByPassParamT[5];
extern const R582XmlTagRow xmlR582ByPassStatParamT[14];
extern const R582XmlTagRow xmlInPara[3];
extern const R582XmlTagRow xmlOutPara[10];
extern const R582XmlTagRow xmlPidMap[8];
extern const R582XmlTagRow xmlPsiPkt[4];
extern const R582XmlTagRow xmlByPassPara[4];
