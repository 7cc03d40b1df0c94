/*
 * Composes each trace line the way a printf into a fixed buffer would, and splits the reader's
 * byte stream back into lines. Every Trace function fills a LineBuffer sized by its event's room,
 * so text beyond room - 1 characters is dropped. The two dumps read the block through a BlockView
 * and walk kDumpRows: AppendRow copies each row's literal text and prints one field per
 * conversion, advancing by the field's width, then the user data follows as hex pairs.
 * TraceLineSplitter keeps the bytes of an unfinished line between Feed calls.
 */
#include "runtime/core/trace_lines.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// A line built as in a fixed buffer of `room` characters: whatever would not leave room for the
// terminating NUL is cut off.
class LineBuffer {
 public:
  // The text never holds more than room - 1 characters, the place of the terminating NUL kept
  // free.
  explicit LineBuffer(size_t room) : room_(room) { text_.reserve(room - 1); }

  void Append(std::string_view piece) {
    // substr clamps to what is left, so a piece that does not fit is cut: with room 80 and 75
    // characters written, only 4 more characters of any piece go in.
    const size_t left = room_ - 1 - text_.size();
    text_.append(piece.substr(0, left));
  }
  void AppendDecimal(long long value) {
    char digits[24];
    // 24 characters hold any long long with its sign and the NUL.
    const int n = std::snprintf(digits, sizeof digits, "%lld", value);
    Append(std::string_view(digits, static_cast<size_t>(n)));
  }
  // "%0<width>X": upper-case hexadecimal, at least `width` digits.
  void AppendHex(uint32_t value, int width) {
    char digits[16];
    // The width is only a minimum: 0x1A with width 4 prints "001A", 0x12345 with width 4 prints
    // "12345".
    const int n = std::snprintf(digits, sizeof digits, "%0*X", width, static_cast<unsigned>(value));
    Append(std::string_view(digits, static_cast<size_t>(n)));
  }
  // A NUL-terminated string read no further than the room left (nullptr as the C runtime prints it).
  void AppendCString(const char* s) {
    if (s == nullptr) {
      Append("(null)");
      return;
    }
    const size_t left = room_ - 1 - text_.size();
    // strnlen stops at the room left, so a name is never read further than the line could show.
    Append(std::string_view(s, strnlen(s, left)));
  }

  std::string Take() { return std::move(text_); }

 private:
  size_t room_;
  std::string text_;
};

// The part of a block the dump may look at: bytes below `valid` are the block's, the rest read as 0.
class BlockView {
 public:
  BlockView(const uint8_t* bytes, size_t size, size_t length)
      : bytes_(bytes), valid_(bytes == nullptr ? 0 : (size < length ? size : length)) {}

  uint8_t Byte(size_t offset) const { return offset < valid_ ? bytes_[offset] : 0; }
  // Little-endian: bytes 0x34, 0x12 read as 0x1234.
  uint16_t Word(size_t offset) const { return static_cast<uint16_t>(Byte(offset) | Byte(offset + 1) << 8); }
  uint32_t Dword(size_t offset) const {
    // Two little-endian words, the one at the lower offset as the low half.
    return static_cast<uint32_t>(Word(offset)) | static_cast<uint32_t>(Word(offset + 2)) << 16;
  }

 private:
  const uint8_t* bytes_;
  size_t valid_;
};

enum class Field : uint8_t { kU8, kU16, kS16, kU32 };

// One row of the field list: its format, and the block offset of its first argument. Each
// conversion of the format takes the next field of the row's width, the fields lying back to back.
struct DumpRow {
  const char* format;
  uint8_t offset;
  Field field;
};

// A row with several conversions reads consecutive fields of its width from its offset: loc_add
// takes bytes 40 and 41, the reserved row at 66 takes twelve bytes up to 77. The user_data row has
// no conversion and prints as literal text.
constexpr DumpRow kDumpRows[] = {
    {"rb2_header.reserved=%04X%04X,", 0, Field::kU16},
    {"length=%02X,", 4, Field::kU8},
    {"user=%04X,", 5, Field::kU16},
    {"rb_type=%02X,", 7, Field::kU8},
    {"priority=%02X,", 8, Field::kU8},
    {"reserved_1=%02X,", 9, Field::kU8},
    {"reserved_2=%04X,", 10, Field::kU16},
    {"subsystem=%02X,", 12, Field::kU8},
    {"opcode=%02X,", 13, Field::kU8},
    {"response=%04X,", 14, Field::kU16},
    {"fill_length_1=%04X,", 16, Field::kU16},
    {"reserved_3=%02X,", 18, Field::kU8},
    {"seg_length_1=%04X,", 19, Field::kU16},
    {"offset_1=%04X,", 21, Field::kU16},
    {"reserved_4=%04X,", 23, Field::kU16},
    {"fill_length_2=%04X,", 25, Field::kU16},
    {"reserved_5=%02X,", 27, Field::kU8},
    {"seg_length_2=%04X,", 28, Field::kU16},
    {".offset_2=%04X,", 30, Field::kU16},
    {"reserved_6=%04X,", 32, Field::kU16},
    {"application_block.opcode=%02X,", 34, Field::kU8},
    {"subsystem=%02X,", 35, Field::kU8},
    {"id=%04X,", 36, Field::kU16},
    {"service=%04X,", 38, Field::kS16},
    {"loc_add.station=%02X,loc_add.segment=%02X,", 40, Field::kU8},
    {"ssap=%02X,", 42, Field::kU8},
    {".dsap=%02X,", 43, Field::kU8},
    {"rem_add.station=%02X,rem_add.segment=%02X,", 44, Field::kU8},
    {"serv_class=%04X,", 46, Field::kS16},
    {"receive_l_sdu.buffer_prt=%08X,", 48, Field::kU32},
    {"receive_l_sdu.length=%02X,", 52, Field::kU8},
    {"reserved1=%02X,", 53, Field::kU8},
    {"reserved2=%02X,", 54, Field::kU8},
    {"send_l_sdu.buffer_prt=%08X,", 55, Field::kU32},
    {"send_l_sdu.length=%02X,", 59, Field::kU8},
    {".l_status=%04X,", 60, Field::kS16},
    {"reserved3=%02X%02X%02X%02X,", 62, Field::kU8},
    {"//reserved=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X,", 66, Field::kU8},
    {"//reference=%02X%02X,", 78, Field::kU8},
    {"//user_data= ", 80, Field::kU8},
};

size_t FieldWidth(Field field) {
  switch (field) {
    case Field::kU8:
      return 1;
    case Field::kU16:
    case Field::kS16:
      return 2;
    case Field::kU32:
      return 4;
  }
  // Reached only for a value outside the enum.
  return 1;
}

uint32_t FieldValue(const BlockView& block, size_t offset, Field field) {
  switch (field) {
    case Field::kU8:
      return block.Byte(offset);
    case Field::kU16:
      return block.Word(offset);
    case Field::kS16:  // widened with its sign, as the host's C runtime prints a short through %X
      // A word of 0xFFFE prints as FFFFFFFE, eight digits despite the "%04X".
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(block.Word(offset))));
    case Field::kU32:
      return block.Dword(offset);
  }
  return 0;
}

// Formats one row: literal text is copied, each "%0<d>X" prints the next field.
void AppendRow(LineBuffer& line, const BlockView& block, const DumpRow& row) {
  size_t offset = row.offset;
  const char* p = row.format;
  while (*p != '\0') {
    // Text up to the next '%' is copied as it stands.
    const char* conversion = std::strchr(p, '%');
    if (conversion == nullptr) {
      // The text after the last conversion, such as the trailing ",".
      line.Append(p);
      return;
    }
    line.Append(std::string_view(p, static_cast<size_t>(conversion - p)));
    // In "%04X", conversion[2] is '4', giving width 4.
    const int width = conversion[2] - '0';  // every conversion of the list is "%0<digit>X"
    line.AppendHex(FieldValue(block, offset, row.field), width);
    offset += FieldWidth(row.field);
    // Steps over the four characters of "%0<digit>X".
    p = conversion + 4;
  }
}

void AppendFieldsAndUserData(LineBuffer& line, const uint8_t* bytes, size_t size, uint16_t length) {
  const BlockView block(bytes, size, length);
  for (const DumpRow& row : kDumpRows) AppendRow(line, block, row);
  // User data runs from offset 80 to the printed length, capped at the block's 600 bytes; a length
  // of 84 prints four "XX " pairs, a length of 80 or less prints none.
  const size_t end = length < 600 ? length : 600;
  for (size_t offset = 80; offset < end; ++offset) {
    line.AppendHex(block.Byte(offset), 2);
    line.Append(" ");
  }
}

// Keeps the low 32 bits and reads them signed: 0x180000000 prints as -2147483648.
int32_t LowHalfSigned(uint64_t hwnd) { return static_cast<int32_t>(static_cast<uint32_t>(hwnd)); }

}  // namespace

std::string TraceOpenLine(const char* name) {
  LineBuffer line(kTraceShortLine);
  line.Append("SCP_open: ");
  line.AppendCString(name);
  return line.Take();
}

std::string TraceOpenWLine(const char* ansi_name) {
  LineBuffer line(kTraceMediumLine);
  line.Append("SCP_openW: ");
  line.AppendCString(ansi_name);
  return line.Take();
}

std::string TraceSetHWndMsgLine(int handle, uint64_t hwnd, uint32_t msg_id) {
  LineBuffer line(kTraceMediumLine);
  line.Append("SetSinecHWndMsg: handle=");
  line.AppendDecimal(handle);
  line.Append(", hwnd=");
  line.AppendDecimal(LowHalfSigned(hwnd));
  line.Append(", msg_id= ");
  // Ids above 0x7FFFFFFF print negative, as "%d" would show them.
  line.AppendDecimal(static_cast<int32_t>(msg_id));
  return line.Take();
}

std::string TraceSetHWndLine(int handle, uint64_t hwnd) {
  LineBuffer line(kTraceMediumLine);
  line.Append("SetSinecHWnd: handle=");
  line.AppendDecimal(handle);
  line.Append(", hwnd=");
  line.AppendDecimal(LowHalfSigned(hwnd));
  return line.Take();
}

std::string TraceCloseLine(int handle) {
  LineBuffer line(kTraceShortLine);
  line.Append("SCP_close: handle=");
  line.AppendDecimal(handle);
  return line.Take();
}

std::string TraceGetErrnoLine() { return "SCP_get_errno"; }

std::string TraceReceiveNotReadyLine() { return "Receive data not ready."; }

std::string TraceExitInstanceLine() { return "ExitInstance"; }

std::string TraceSendDump(int handle, uint16_t length, const uint8_t* block, size_t block_size) {
  LineBuffer line(kTraceDumpLine);
  line.Append("Scp_send,Handle=");
  line.AppendDecimal(handle);
  line.Append(",Length=");
  line.AppendDecimal(length);
  line.Append(",rb_Data= ");
  AppendFieldsAndUserData(line, block, block_size, length);
  return line.Take();
}

std::string TraceReceiveDump(int handle, uint16_t timeout, uint16_t data_len, uint16_t buffer_length,
                             const uint8_t* block, size_t block_size) {
  LineBuffer line(kTraceDumpLine);
  line.Append("Scp_receive,Handle=");
  line.AppendDecimal(handle);
  line.Append(",Timeout=");
  line.AppendDecimal(timeout);
  line.Append(",Data_len=");
  line.AppendDecimal(data_len);
  line.Append(",Length=");
  line.AppendDecimal(buffer_length);
  line.Append(",rb_Data= ");
  // The receive dump uses the delivered count, not the buffer size, as the block's length.
  AppendFieldsAndUserData(line, block, block_size, data_len);
  return line.Take();
}

std::vector<std::string> TraceLineSplitter::Feed(const void* bytes, size_t count) {
  std::vector<std::string> lines;
  const char* p = static_cast<const char*>(bytes);
  // A null pointer counts as no bytes whatever the count.
  const char* const end = p + (bytes == nullptr ? 0 : count);
  while (p < end) {
    // The room left bounds every step, so pending_ never grows past kMaxPending.
    const size_t room = kMaxPending - pending_.size();
    const size_t span = static_cast<size_t>(end - p);
    // The search stops at the room, so a NUL further on is found only after the full run is handed
    // out.
    const void* nul = std::memchr(p, '\0', span < room ? span : room);
    if (nul != nullptr) {
      const char* stop = static_cast<const char*>(nul);
      pending_.append(p, stop);
      lines.push_back(TakePending());
      p = stop + 1;
    } else if (span < room) {
      pending_.append(p, end);
      p = end;
    } else {
      pending_.append(p, room);
      lines.push_back(TakePending());
      p += room;
    }
  }
  return lines;
}

std::string TraceLineSplitter::TakePending() {
  std::string line = std::move(pending_);
  // A moved-from string's contents are unspecified, so it is emptied explicitly.
  pending_.clear();
  return line;
}
