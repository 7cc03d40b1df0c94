// Every difference between the 32-bit driver (TalvoPDN.dll) and the 64-bit driver (TalvoPDN64.dll).
// No other file tests which build it is part of: code reads the named constants below.
// Texts are UTF-8; the edge converts them to UTF-16 before they reach the screen or the registry.
#pragma once

#if defined(_WIN64)
#define TALVO_BUILD_64 1
#else
#define TALVO_BUILD_64 0
#endif

// Texts of the resource scripts (windres reads this header too), one per language where they differ
// between the builds; the Chinese ones are what the users' Windows shows.
#if TALVO_BUILD_64
#define TALVO_RC_FILE_NAME "TalvoPDN64.dll"
#define TALVO_RC_ADDRESS_LABEL "模块的IP地址或者域名:"
#define TALVO_RC_ADDRESS_LABEL_EN "Module IP address or host name:"
#define TALVO_RC_FOURTH_MODE "PR0FIBUS"
#else
#define TALVO_RC_FILE_NAME "TalvoPDN.dll"
#define TALVO_RC_ADDRESS_LABEL "模块的IP地址:"
#define TALVO_RC_ADDRESS_LABEL_EN "Module IP address:"
#define TALVO_RC_FOURTH_MODE "PROFIBUS"
#endif

#ifndef RC_INVOKED
#include "resources/string_ids.h"

namespace traits {

#if TALVO_BUILD_64
// Interface handles with a record each, and connection records per session worker.
inline constexpr int kHandleCount = 64;
inline constexpr int kConnectionCount = 64;
// Registry prefix under HKEY_LOCAL_MACHINE; the 64-bit build names the 32-bit view's path itself.
inline constexpr const char* kSinecRoot = "SOFTWARE\\Wow6432Node\\Siemens\\SINEC\\";
// The debug trace pipe exists only in this build.
inline constexpr bool kHasTrace = true;
// Connection numbers come from a slot table (lowest free number first).
inline constexpr bool kSlotTable = true;
// A disconnect of connection number 0 closes every connection of the session, without an answer.
inline constexpr bool kDisconnectZeroClosesAll = true;
// Messages whose product word and spacing differ between the builds: their string ids.
inline constexpr unsigned kInvalidEntryMessage = IDS_INVALID_ENTRY_64;
inline constexpr unsigned kRegistryMessage = IDS_REGISTRY_64;
inline constexpr unsigned kFastAckMessage = IDS_FAST_ACK_64;
inline constexpr unsigned kUninstallMessage = IDS_UNINSTALLED_64;
inline constexpr const char* kDriverDesc = "TalvoPD Programing Driver";
inline constexpr const char* kProfibusFactoryKey = "DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)";
inline constexpr const char* kFourthModeLabel = "PR0FIBUS";
inline constexpr const char* kModuleName = "TalvoPDN64";
#else
inline constexpr int kHandleCount = 32;
inline constexpr int kConnectionCount = 32;
inline constexpr const char* kSinecRoot = "SOFTWARE\\Siemens\\SINEC\\";
inline constexpr bool kHasTrace = false;
// The first open of a session carries the handle number + 1, later opens 2, 3, ...
inline constexpr bool kSlotTable = false;
inline constexpr bool kDisconnectZeroClosesAll = false;
inline constexpr unsigned kInvalidEntryMessage = IDS_INVALID_ENTRY_32;
inline constexpr unsigned kRegistryMessage = IDS_REGISTRY_32;
inline constexpr unsigned kFastAckMessage = IDS_FAST_ACK_32;
inline constexpr unsigned kUninstallMessage = IDS_UNINSTALLED_32;
inline constexpr const char* kDriverDesc = "TalvoPD  Programing Driver";
inline constexpr const char* kProfibusFactoryKey = "DefDevices\\DefaultLogDevices\\TalvoPD(PROFIBUS)\\";
inline constexpr const char* kFourthModeLabel = "PROFIBUS";
inline constexpr const char* kModuleName = "TalvoPDN";
#endif

}  // namespace traits

// The test programs' stack sampler: the machine of a thread context and its three registers.
#if TALVO_BUILD_64
#define TALVO_CONTEXT_MACHINE 0x8664 /* IMAGE_FILE_MACHINE_AMD64 */
#define TALVO_CONTEXT_PC(c) ((c).Rip)
#define TALVO_CONTEXT_FRAME(c) ((c).Rbp)
#define TALVO_CONTEXT_STACK(c) ((c).Rsp)
#else
#define TALVO_CONTEXT_MACHINE 0x014c /* IMAGE_FILE_MACHINE_I386 */
#define TALVO_CONTEXT_PC(c) ((c).Eip)
#define TALVO_CONTEXT_FRAME(c) ((c).Ebp)
#define TALVO_CONTEXT_STACK(c) ((c).Esp)
#endif
#endif
