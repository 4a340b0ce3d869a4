// auxcmd_list.h - every command of the AUX bus, one row each: the facts the
// device, the host tools and the tests read, written down once.
//
// An X-macro list: define AUX_COMMAND, include this file, and every row
// expands; the file undefines AUX_COMMAND at its end, so it can be included
// again with another definition (it has no include guard on purpose).
//
//   AUX_COMMAND(name, code, console, leastData, replyLen, queryLen, bulk, handler)
//
//   name       the code's constant, defined by auxdefs.h as `constexpr uint8_t name = code`
//   code       the command byte
//   console    the console line the device prints when the request arrives
//              (nullptr: none); kept as the board printed them, the one of
//              AIS_BOOTSWAP with a single space
//   leastData  data bytes the handler reads: a shorter request is refused
//              with the reply of an unlisted command
//   replyLen   AuxOut.len of the reply (source, destination, command and data
//              bytes) to a request that carries data
//   queryLen   AuxOut.len of the reply to the form without data bytes: the
//              query forms of CMD_DBG, CMD_LIVE and AIS_USB; for the other
//              commands the same as replyLen
//   bulk       the extended packet behind the reply: AUX_BULK_NONE,
//              AUX_BULK_PLATE (the plate, while AIS_STATUS_PLATEVALID is
//              set) or AUX_BULK_ALWAYS (the subframe block)
//   handler    the device's handler in aux1.cpp (nullptr: the reply header as
//              it is); other users ignore the column
//
// Any other code gets the reply of an unlisted command (AUX_REPLY_UNLISTED_LEN).
#ifndef AUX_COMMAND
#error "define AUX_COMMAND(name, code, console, leastData, replyLen, queryLen, bulk, handler) first"
#endif

// clang-format off
AUX_COMMAND(CMD_GET_MODEL,          0x05, ">  AuxIn_DoCmd: CMD_GET_MODEL",          0,  4,  4, AUX_BULK_NONE,   ReplyModel)
AUX_COMMAND(AIS_SETCENTERREF,       0x3E, ">  AuxIn_DoCmd: AIS_SETCENTERREF",       8,  5,  5, AUX_BULK_NONE,   DoSetCenterRef)
AUX_COMMAND(AIS_GETCENTERREF,       0x3F, ">  AuxIn_DoCmd: AIS_GETCENTERREF",       0, 11, 11, AUX_BULK_NONE,   DoGetCenterRef)
AUX_COMMAND(AIS_STARTCAPTURE,       0x90, ">  AuxIn_DoCmd: AIS_STARTCAPTURE",       2,  3,  3, AUX_BULK_NONE,   DoStartCapture)
AUX_COMMAND(AIS_GETSTATUS,          0x91, ">  AuxIn_DoCmd: AIS_GETSTATUS",          0,  5,  5, AUX_BULK_NONE,   nullptr)
AUX_COMMAND(AIS_GETPLATELIST,       0x92, ">  AuxIn_DoCmd: AIS_GETPLATELIST",       0,  5,  5, AUX_BULK_PLATE,  DoGetPlateList)
AUX_COMMAND(AIS_NOP93,              0x93, nullptr,                                  0,  5,  5, AUX_BULK_NONE,   nullptr)
AUX_COMMAND(AIS_PROCESSIMAGE,       0x94, ">  AuxIn_DoCmd: AIS_PROCESSIMAGE",       0,  5,  5, AUX_BULK_NONE,   DoProcessImage)
AUX_COMMAND(AIS_PROCESSIMAGEPRGS,   0x95, ">  AuxIn_DoCmd: AIS_PROCESSIMAGEPRGS",   0,  5,  5, AUX_BULK_NONE,   DoProcessProgress)
AUX_COMMAND(AIS_PROCESSIMAGERESULT, 0x96, ">  AuxIn_DoCmd: AIS_PROCESSIMAGERESULT", 0,  5,  5, AUX_BULK_NONE,   DoProcessResult)
AUX_COMMAND(AIS_CCDSUBFRAME,        0x97, ">  AuxIn_DoCmd: !AIS_CCDSUBFRAME",       8,  5,  5, AUX_BULK_ALWAYS, DoSubframe)
AUX_COMMAND(AIS_NOP98,              0x98, nullptr,                                  0,  5,  5, AUX_BULK_NONE,   nullptr)
AUX_COMMAND(AIS_CCDGETIMAGEFULL,    0x99, ">  AuxIn_DoCmd: !AIS_CCDGETIMAGEFULL",   0,  5,  5, AUX_BULK_NONE,   nullptr)
AUX_COMMAND(AIS_BOOTSWAP,           0x9E, "> AuxIn_DoCmd: AIS_BOOTSWAP",            0,  5,  5, AUX_BULK_NONE,   DoBootSwap)
AUX_COMMAND(AIS_RESET,              0x9F, ">  AuxIn_DoCmd: AIS_RESET",              0,  5,  5, AUX_BULK_NONE,   DoReset)
AUX_COMMAND(CMD_DBG,                0xF4, ">  AuxIn_DoCmd: CMD_DBG",                0,  3,  4, AUX_BULK_NONE,   DoDebug)
AUX_COMMAND(CMD_LIVE,               0xF5, ">  AuxIn_DoCmd: CMD_LIVE",               0,  4,  4, AUX_BULK_NONE,   DoLive)
AUX_COMMAND(AIS_USB,                0xF6, ">  AuxIn_DoCmd: AIS_USB",                0,  3,  4, AUX_BULK_NONE,   DoUsb)
AUX_COMMAND(CMD_TURBO,              0xF7, nullptr,                                  0,  5,  5, AUX_BULK_NONE,   DoTurbo)
AUX_COMMAND(CMD_GET_MODEL_ALT,      0xF9, nullptr,                                  0,  4,  4, AUX_BULK_NONE,   ReplyModel)
AUX_COMMAND(CMD_NOPFB,              0xFB, nullptr,                                  0,  5,  5, AUX_BULK_NONE,   nullptr)
AUX_COMMAND(CMD_GET_VERSION,        0xFE, ">  AuxIn_DoCmd: CMD_GET_VERSION",        0,  7,  7, AUX_BULK_NONE,   DoGetVersion)
// clang-format on

#undef AUX_COMMAND
