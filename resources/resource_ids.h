// Ids of the dialog templates, their controls and the strings of the maintenance dialogs.
// Shared by the resource scripts (windres) and the code.
#pragma once

// Dialog templates.
#define IDD_DEVICE_LIST 1000
#define IDD_DIAGNOSE 1001
#define IDD_ETHERNET_PAGE 1003
#define IDD_S7_PAGE 1005
#define IDD_SET_IP 1007
#define IDD_SETTING 1008

// Device list (1000).
#define IDC_LIST_DEVICES 1001
#define IDC_LIST_SELECT 1002
#define IDC_LIST_PARAMETERS 1003
#define IDC_LIST_SET_IP 1004
#define IDC_LIST_DIAGNOSE 1005
#define IDC_LIST_SEARCH 1006

// Diagnosis (1001): read-only fields and the close button.
#define IDC_DIAG_MODE 1003
#define IDC_DIAG_BUS_STATE 1004
#define IDC_DIAG_BAUD_DETECTION 1005
#define IDC_DIAG_BAUD_RATE 1006
#define IDC_DIAG_MASTERS 1007
#define IDC_DIAG_SLAVES 1008
#define IDC_DIAG_TOTAL 1009
#define IDC_DIAG_CORRECT 1010
#define IDC_DIAG_ERRORS 1011
#define IDC_DIAG_S7TCP_CLIENTS 1012
#define IDC_DIAG_TALVO_CLIENTS 1013
#define IDC_DIAG_MODBUS_CLIENTS 1014
#define IDC_DIAG_UPTIME 1015
#define IDC_DIAG_FAULT 1016
#define IDC_DIAG_CLOSE 1017

// Address controls of the set-IP dialog (1007) and the Ethernet page (1003).
#define IDC_IP_ADDRESS 1019
#define IDC_IP_MASK 1020
#define IDC_IP_GATEWAY 1021

// Set IP (1007).
#define IDC_SETIP_SEND 1004
#define IDC_SETIP_SERIAL 1033

// S7 bus page (1005).
#define IDC_S7_STATION 1025
#define IDC_S7_HIGHEST 1026
#define IDC_S7_RETRIES 1027
#define IDC_S7_GAP_FACTOR 1028
#define IDC_S7_PORT 1029
#define IDC_S7_TARGET_PLC 1030
#define IDC_S7_MODE 1032

// Parameter dialog (1008).
#define IDC_SETTING_TABS 1035
#define IDC_SETTING_DOWNLOAD 1036

// The protocol-mode items of the S7 page, in order of the selection index.
#define IDS_MODE_ITEM_FIRST 1100
#define IDS_MODE_ITEM_COUNT 4
