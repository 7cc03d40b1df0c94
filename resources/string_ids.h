// Ids of the driver's strings and localised data: message boxes and every text the code composes
// for the screen. Both LANGUAGE blocks of the resource scripts hold each of them.
// Shared by the resource scripts (windres) and the code.
#pragma once

// Start-up (a Windows Sockets failure at load).
#define IDS_SOCKETS_FAILED 101

// Captions of the maintenance dialogs' message boxes.
#define IDS_CAPTION_INFO 1200
#define IDS_CAPTION_ERROR 1201

// Messages whose Chinese wording differs between the builds: build_traits.h picks the id.
#define IDS_INVALID_ENTRY_64 1202
#define IDS_INVALID_ENTRY_32 1203
#define IDS_REGISTRY_64 1204
#define IDS_REGISTRY_32 1205
#define IDS_FAST_ACK_64 1206
#define IDS_FAST_ACK_32 1207
#define IDS_UNINSTALLED_64 1208
#define IDS_UNINSTALLED_32 1209

// Messages of both builds.
#define IDS_INSTALLED 1210
#define IDS_SCP_START_ERROR 1211
#define IDS_FDL_START_ERROR 1212
#define IDS_RUN_DIAGNOSIS 1213
// Data exchange refusing a value: "%u" the limit; "%u", "%u" the range.
#define IDS_TEXT_TOO_LONG 1214
#define IDS_NOT_IN_RANGE 1215

// Property sheet: title ("%s" the logical device), tabs, the help file beside the system's DLLs.
#define IDS_SHEET_TITLE 1220
#define IDS_TAB_COMMUNICATION 1221
#define IDS_TAB_TCPIP 1222
#define IDS_HELP_FILE 1223

// Device list: the eight column headers in order, the caption of the picked address (tool entry).
#define IDS_COLUMN_FIRST 1230
#define IDS_PICKED_CAPTION 1240
// Column widths in pixels, eight WORDs (RCDATA).
#define IDR_COLUMN_WIDTHS 1241

// Protocol-mode labels of the device list and the diagnosis, in order of the selection index.
#define IDS_MODE_LABEL_FIRST 1110

// Set IP.
#define IDS_IP_INVALID 1250
#define IDS_IP_SET 1251
#define IDS_IP_SET_FAILED 1252

// Parameter settings: title ("%s" the module address), tabs, outcomes.
#define IDS_SETTING_TITLE 1260
#define IDS_TAB_S7 1261
#define IDS_TAB_ETHERNET 1262
#define IDS_PARAMETERS_DOWNLOADED 1263
#define IDS_PARAMETERS_READ_FAILED 1264
#define IDS_PARAMETERS_DOWNLOAD_FAILED 1265

// Diagnosis: title ("%s" the module address) and the texts it composes from a record.
#define IDS_DIAGNOSE_TITLE 1270
#define IDS_BUS_RUNNING 1271
#define IDS_BUS_ERROR 1272
#define IDS_BAUD_DETECTED 1273
#define IDS_BAUD_NOT_DETECTED 1274
#define IDS_UPTIME 1275
#define IDS_NO_FAULT 1276
