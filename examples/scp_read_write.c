/* scp_read_write: reads and writes a data block of an S7 PLC through the TalvoPD driver DLL, the way
 * an S7 library that drives communication drivers through their SCP exports does it: no notice
 * window, one waiting SCP_receive for every answer it expects.
 *
 *   scp_read_write DLL DEVICE DB START COUNT [TEXT]
 *   e.g. scp_read_write TalvoPDN64.dll "TalvoPD(MPI)" 1 0 16 "HELLO"
 *
 * Reads COUNT bytes of data block DB from byte START and prints them; with TEXT, then writes TEXT
 * into the data block from byte START. DLL is a path (".\TalvoPDN64.dll" for the current folder) or
 * a bare name, which is looked for in the system directory only (see load_driver). The module's
 * address comes from the logical device's settings, as for the engineering software. Plain C and
 * the five exports below, nothing else.
 *
 * The exchange: SCP_open, open request (a connection number), connect request (the module connects
 * to the PLC on the bus), S7 set-up communication, read, write, disconnect request, SCP_close.
 * Every request is a request block handed to SCP_send; every answer is a block from SCP_receive. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* The driver's exports. WINAPI is __stdcall in a 32-bit program (the callee removes the arguments);
 * a 32-bit client that calls them as __cdecl corrupts its stack. */
typedef int(WINAPI* ScpOpenFn)(const char* device);
typedef int(WINAPI* ScpCloseFn)(int handle);
typedef int(WINAPI* ScpSendFn)(int handle, unsigned short length, char* block);
typedef int(WINAPI* ScpReceiveFn)(int handle, unsigned short timeout_ms, unsigned short* data_length,
                                  unsigned short buffer_size, char* buffer);
typedef int(WINAPI* ScpGetErrnoFn)(void);
static ScpOpenFn scp_open;
static ScpCloseFn scp_close;
static ScpSendFn scp_send;
static ScpReceiveFn scp_receive;
static ScpGetErrnoFn scp_get_errno;

/* A request block: at most 600 bytes, a header of 80 bytes, then the user data. Its length is not
 * stored in it but passed beside it. Fields are little-endian; the ones used here: */
#define RB_SIZE 600
#define RB_SUBSYSTEM 12 /* 0x40: connections to a station on the bus */
#define RB_OPCODE 13    /* 0 open, 1 connect, 6 data, 12 disconnect; answers: 7 indication */
#define RB_RESPONSE 14  /* in answers: 1 accepted, 3 data indication, 6 disconnected, 14 abort */
#define RB_FILL_LENGTH_1 16
#define RB_SEG_LENGTH_1 19 /* user data segment 1: length and offset in the block */
#define RB_OFFSET_1 21
#define RB_SEG_LENGTH_2 28 /* segment 2 (offset 0: none); a long indication lies in two segments */
#define RB_OFFSET_2 30
#define RB_CONNECTION 34 /* application block: the connection number the open confirmation gave */
#define RB_USER_DATA 80
#define RESPONSE_ACCEPTED 1
#define RESPONSE_DATA 3
#define RESPONSE_DISCONNECTED 6
#define RESPONSE_ABORT 14

/* Each answer is awaited by one SCP_receive. For a handle without a notice window the driver waits
 * in it up to this time for the block; longer than the driver's own time-out for the module
 * (TCP_TIMEOUT of the logical device, 4000 ms by default), so that a PLC or module that stops
 * answering shows as the driver's abort indication. */
#define ANSWER_TIMEOUT_MS 10000

static int handle = -1;
static unsigned char block[RB_SIZE];
static unsigned short block_length;
static unsigned char connection;
static unsigned short pdu_length;
static unsigned short s7_reference;

static unsigned get_le16(const unsigned char* p) { return p[0] | p[1] << 8; }
static void put_le16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
static unsigned get_be16(const unsigned char* p) { return p[0] << 8 | p[1]; }
static void put_be16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

static int fail(const char* what) {
  fprintf(stderr, "scp_read_write: %s\n", what);
  return 1;
}

/* A request of subsystem 0x40 for the connection, with n bytes of user data in segment 1, sent. */
static void send_request(unsigned char opcode, const unsigned char* user_data, unsigned n) {
  memset(block, 0, sizeof block);
  block[RB_SUBSYSTEM] = 0x40;
  block[RB_OPCODE] = opcode;
  block[RB_CONNECTION] = connection;
  if (n > 0) {
    memcpy(block + RB_USER_DATA, user_data, n);
    put_le16(block + RB_FILL_LENGTH_1, n);
    put_le16(block + RB_SEG_LENGTH_1, n);
    put_le16(block + RB_OFFSET_1, RB_USER_DATA);
  }
  scp_send(handle, (unsigned short)(RB_USER_DATA + n), (char*)block);
}

/* One SCP_receive, waiting for the next answer; it must carry the response `want`. */
static int await(unsigned want, const char* what) {
  char text[160];
  block_length = 0;
  scp_receive(handle, ANSWER_TIMEOUT_MS, &block_length, sizeof block, (char*)block);
  if (block_length == 0) {
    /* Nothing within the time, or an empty block: SCP_get_errno may say why. */
    sprintf(text, "no %s within %d ms (driver errno %d)", what, ANSWER_TIMEOUT_MS, scp_get_errno());
    return fail(text);
  }
  if (get_le16(block + RB_RESPONSE) == want) return 0;
  if (get_le16(block + RB_RESPONSE) == RESPONSE_ABORT) {
    sprintf(text, "the connection was aborted (module or PLC unreachable or gone) awaiting the %s", what);
  } else {
    sprintf(text, "an answer with response %u where the %s was due", get_le16(block + RB_RESPONSE), what);
  }
  return fail(text);
}

/* A user data segment of the answer in `block`, appended to out (room for 520 bytes); it must lie
 * within the block's length. */
static int take_segment(unsigned offset, unsigned n, unsigned char* out, unsigned* out_n) {
  if (offset < RB_USER_DATA || offset + n > block_length || *out_n + n > RB_SIZE - RB_USER_DATA) {
    return fail("a data indication with a bad segment");
  }
  memcpy(out + *out_n, block + offset, n);
  *out_n += n;
  return 0;
}

/* One S7 job: a data request carrying the S7 PDU (the driver sends it to the PLC through the
 * module), its send confirmation at once, then a data indication carrying the PLC's answer PDU. The
 * answer is checked: S7 protocol id, acknowledgement with data (type 3), our reference, no error. */
static int s7_exchange(const unsigned char* job, unsigned n, unsigned char* answer, unsigned* answer_n,
                       const char* what) {
  unsigned offset_2;
  char text[160];
  send_request(6, job, n);
  if (await(RESPONSE_ACCEPTED, "send confirmation") || await(RESPONSE_DATA, what)) return 1;
  *answer_n = 0;
  if (take_segment(get_le16(block + RB_OFFSET_1), get_le16(block + RB_SEG_LENGTH_1), answer, answer_n))
    return 1;
  offset_2 = get_le16(block + RB_OFFSET_2);
  if (offset_2 != 0 && take_segment(offset_2, get_le16(block + RB_SEG_LENGTH_2), answer, answer_n)) return 1;
  if (*answer_n < 14 || answer[0] != 0x32 || answer[1] != 3 || get_be16(answer + 4) != get_be16(job + 4) ||
      answer[12] != job[10]) {
    return fail("the PLC's answer is not the acknowledgement of the job");
  }
  if (answer[10] != 0 || answer[11] != 0) {
    sprintf(text, "the PLC refused the %s: error class 0x%02X, code 0x%02X", what, answer[10], answer[11]);
    return fail(text);
  }
  return 0;
}

/* The 10-byte header of an S7 job: 32 01 00 00, reference, parameter and data lengths (big-endian). */
static unsigned s7_header(unsigned char* job, unsigned param_length, unsigned data_length) {
  job[0] = 0x32;
  job[1] = 1;
  job[2] = job[3] = 0;
  put_be16(job + 4, ++s7_reference);
  put_be16(job + 6, param_length);
  put_be16(job + 8, data_length);
  return 10;
}

/* Read var or write var parameters: function, one item, and the item's address: bytes (type 2),
 * count, data block number, area 0x84 (data blocks), start address in bits (24 bits). */
static unsigned s7_item(unsigned char* p, unsigned char function, unsigned db, unsigned long start,
                        unsigned count) {
  static const unsigned char spec[] = {0x12, 0x0A, 0x10, 0x02};
  unsigned long bit = start * 8;
  p[0] = function;
  p[1] = 1;
  memcpy(p + 2, spec, sizeof spec);
  put_be16(p + 6, count);
  put_be16(p + 8, db);
  p[10] = 0x84;
  p[11] = (unsigned char)(bit >> 16);
  p[12] = (unsigned char)(bit >> 8);
  p[13] = (unsigned char)bit;
  return 14;
}

static int session(unsigned db, unsigned long start, unsigned count, const char* text) {
  unsigned char job[RB_SIZE - RB_USER_DATA], answer[RB_SIZE - RB_USER_DATA];
  unsigned n, answer_n, i, text_n = text != NULL ? (unsigned)strlen(text) : 0;
  char line[160];
  /* The 20 connection parameter bytes of the connect request, which the driver hands to the
   * module: bus address of the PLC, own bus address, rack, slot, connection type 1 (programming
   * device), then zeros. */
  unsigned char params[20] = {2, 0, 0, 2, 1};

  /* Open request: 80 bytes, opcode 0, no user data. The open confirmation (response 1) carries the
   * connection number at RB_CONNECTION; every later request of the connection carries it there. */
  send_request(0, NULL, 0);
  if (await(RESPONSE_ACCEPTED, "open confirmation")) return 1;
  connection = block[RB_CONNECTION];
  if (connection == 0) return fail("the driver has no free connection number");

  /* Connect request: opcode 1, the parameters as user data. Confirmed with response 1 once the
   * module has set up the connection to the PLC; an abort indication (response 14) if not. */
  send_request(1, params, sizeof params);
  if (await(RESPONSE_ACCEPTED, "connect confirmation")) return 1;

  /* S7 set-up communication (function 0xF0): one job at a time each way, PDU length 480 asked for.
   * The PLC answers with the PDU length it agrees to, which bounds every later job. */
  n = s7_header(job, 8, 0);
  job[n++] = 0xF0;
  job[n++] = 0;
  put_be16(job + n, 1);       /* jobs in flight, calling side */
  put_be16(job + n + 2, 1);   /* jobs in flight, called side */
  put_be16(job + n + 4, 480); /* PDU length */
  n += 6;
  if (s7_exchange(job, n, answer, &answer_n, "set-up communication")) goto disconnect;
  pdu_length = answer_n >= 20 ? (unsigned short)get_be16(answer + 18) : 0;
  if (pdu_length > 480) pdu_length = 480; /* never more than asked for: a job must fit a block */
  printf("connection %u to the PLC, PDU length %u\n", connection, pdu_length);

  /* Read var (function 4). The answer's data item: return code 0xFF (success), transport size 4
   * (length in bits), length, then the bytes. */
  if (count + 18 > pdu_length) {
    fail("COUNT does not fit one PDU");
    goto disconnect;
  }
  n = s7_header(job, 14, 0);
  n += s7_item(job + n, 4, db, start, count);
  if (s7_exchange(job, n, answer, &answer_n, "read")) goto disconnect;
  if (answer_n < 18 + count || answer[14] != 0xFF || get_be16(answer + 16) != count * 8) {
    sprintf(line, "the PLC did not give the bytes (item return code 0x%02X)", answer_n > 14 ? answer[14] : 0);
    fail(line);
    goto disconnect;
  }
  printf("read DB%u, %u bytes from byte %lu:", db, count, start);
  for (i = 0; i < count; ++i) printf(" %02X", answer[18 + i]);
  printf("  \"");
  for (i = 0; i < count; ++i) putchar(answer[18 + i] >= 0x20 && answer[18 + i] < 0x7F ? answer[18 + i] : '.');
  printf("\"\n");

  /* Write var (function 5): the item as for reading, then the data item: return code 0, transport
   * size 4, length in bits, the bytes. The answer holds the item's return code. */
  if (text_n > 0) {
    if (text_n + 28 > pdu_length) {
      fail("TEXT does not fit one PDU");
      goto disconnect;
    }
    n = s7_header(job, 14, 4 + text_n);
    n += s7_item(job + n, 5, db, start, text_n);
    job[n++] = 0;
    job[n++] = 4;
    put_be16(job + n, text_n * 8);
    memcpy(job + n + 2, text, text_n);
    n += 2 + text_n;
    if (s7_exchange(job, n, answer, &answer_n, "write")) goto disconnect;
    if (answer_n < 15 || answer[14] != 0xFF) {
      sprintf(line, "the PLC refused the write (item return code 0x%02X)", answer_n > 14 ? answer[14] : 0);
      fail(line);
      goto disconnect;
    }
    printf("wrote %u bytes into DB%u from byte %lu\n", text_n, db, start);
  }

  /* Disconnect request: 80 bytes, opcode 12; confirmed with response 6. */
  send_request(12, NULL, 0);
  if (await(RESPONSE_DISCONNECTED, "disconnect confirmation")) return 1;
  printf("disconnected\n");
  return 0;

disconnect: /* after a failure: leave the PLC connection closed all the same */
  send_request(12, NULL, 0);
  await(RESPONSE_DISCONNECTED, "disconnect confirmation");
  return 1;
}

/* Loads the driver the safe way: a bare name from the system directory only, a path from exactly
 * there. A plain LoadLibrary also searches the current folder and PATH, so a DLL of the driver's name
 * left beside a project file would run inside this program and see every request block, passwords
 * included. The folder test runs on the UTF-16 name: in code page 936 a '\' byte can be the second
 * byte of a Chinese character. */
static HMODULE load_driver(const char* name) {
  wchar_t wide[MAX_PATH];
  wchar_t full[MAX_PATH];
  DWORD length;
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH) == 0) return NULL;
  if (wcspbrk(wide, L"\\/:") == NULL) return LoadLibraryExW(wide, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  /* LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes an absolute path only; the driver's own imports then
   * come from its folder or the system directory. */
  length = GetFullPathNameW(wide, MAX_PATH, full, NULL);
  if (length == 0 || length >= MAX_PATH) return NULL;
  return LoadLibraryExW(full, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int main(int argc, char** argv) {
  HMODULE dll;
  int rc;
  unsigned long db, start, count;
  if (argc < 6 || argc > 7 || (db = strtoul(argv[3], NULL, 0)) < 1 || db > 65535 ||
      (start = strtoul(argv[4], NULL, 0)) > 0x1FFFFF || (count = strtoul(argv[5], NULL, 0)) < 1 ||
      count > 65535) {
    fprintf(stderr, "usage: scp_read_write DLL DEVICE DB(1..65535) START(0..2097151) COUNT [TEXT]\n");
    return 2;
  }
  dll = load_driver(argv[1]);
  if (dll == NULL) {
    fprintf(stderr, "scp_read_write: cannot load the driver %s (Windows error %lu)\n", argv[1],
            (unsigned long)GetLastError());
    return 1;
  }
  scp_open = (ScpOpenFn)(void*)GetProcAddress(dll, "SCP_open");
  scp_close = (ScpCloseFn)(void*)GetProcAddress(dll, "SCP_close");
  scp_send = (ScpSendFn)(void*)GetProcAddress(dll, "SCP_send");
  scp_receive = (ScpReceiveFn)(void*)GetProcAddress(dll, "SCP_receive");
  scp_get_errno = (ScpGetErrnoFn)(void*)GetProcAddress(dll, "SCP_get_errno");
  if (!scp_open || !scp_close || !scp_send || !scp_receive || !scp_get_errno)
    return fail("not an SCP driver");

  /* SCP_open names the logical device; the handle is returned whatever happens, errno 4865 says
   * the name is not one of the driver's. No SetSinecHWndMsg: this handle has no notice window, so
   * the driver's SCP_receive waits for its blocks. */
  handle = scp_open(argv[2]);
  if (scp_get_errno() == 4865) return fail("the driver does not know that logical device");
  rc = session((unsigned)db, start, (unsigned)count, argc > 6 ? argv[6] : NULL);
  scp_close(handle);
  return rc;
}
