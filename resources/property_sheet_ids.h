// Ids of the property sheet's templates and controls, shared by the resource script and the code.
#pragma once

#define IDD_ENTRY 1002
#define IDD_PROP_PAGE 1004
#define IDD_TCPIP_PAGE 1009

// The sheet (1002).
#define IDC_ENTRY_VERSION 3
#define IDC_ENTRY_TABS 1018

// The communication page (1004).
#define IDC_PROP_ADDRESS 1022
#define IDC_PROP_FIND 1023
#define IDC_PROP_PORT 1024
#define IDC_PROP_TIMEOUT 1025

// The TCP/IP page (1009).
#define IDC_TCPIP_FAST_ACK 1037
