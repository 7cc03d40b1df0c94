/*
 * Turns the command line into Options and shows bytes as hex text. ParseOptions walks the
 * arguments once: it fills options, takes one command word and, for doctor, one device. Only after
 * that loop does it check that the chosen command got what it needs, and it skips this check when
 * help or version was asked. Numbers go through ParseNumber and byte lists through ParseHexBytes,
 * while HexBytes and HexDumpLines turn bytes back into text for display. Usage returns the help
 * text in either language, with the default driver's name spliced in.
 */
#include "tools/scpcli/options.h"

#include <cctype>
#include <cstdio>

#include "tools/scpcli/s7_pdu.h"

namespace scpcli {
namespace {

// Decimal, or hexadecimal after 0x.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // "0x" alone is not taken as hex because of the size test; it then fails, since 'x' is no
  // decimal digit.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  // Ten digits at most keep v far inside 64 bits before the range check: ten hex digits stay below
  // 2^40 and ten decimal digits below 10^10.
  if (digits.empty() || digits.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      // tolower lets both cases count, so "0x1F" and "0x1f" both give 31.
      d = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + d;
  }
  // The range is checked on the 64-bit value before narrowing, so 4294967296 is refused instead of
  // wrapping to 0.
  if (v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

// Returns -1 for any character that is not a hex digit, which ParseHexBytes treats as an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Sets o->language to the language chosen before parsing, so every error written here uses it.
bool ParseOptions(const std::vector<std::string>& args, Lang lang, Options* o, std::string* error) {
  o->language = lang;
  bool has_count = false;
  bool has_data = false;
  bool has_doctor_device = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inline_value = false;
    size_t eq = name.find('=');
    // Only double-dash names are split at '=': "--db=5" gives the name --db and the value 5, while
    // "-h=x" stays whole and is reported as an unknown option.
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    // take() uses the inline value when there is one, even an empty one as in "--dll="; otherwise
    // it consumes the next argument, and it fails with an error when no argument is left.
    auto take = [&]() {
      if (inline_value) return true;
      if (i + 1 >= args.size()) {
        *error = Fmt(L(lang, "{0} needs a value", "{0} 需要一个值"), {name});
        return false;
      }
      value = args[++i];
      return true;
    };
    // Writes the error with the option's name, the accepted range in the current language and the
    // value exactly as given.
    auto bad = [&](const char* en, const char* zh) {
      *error = Fmt(L(lang, "{0} wants {1}, not '{2}'", "{0} 需要{1}，而不是“{2}”"),
                   {name, L(lang, en, zh), value});
      return false;
    };
    unsigned long n = 0;
    if (name == "--help" || name == "-h") {
      o->help = true;
    } else if (name == "--no-window") {
      o->no_window = true;
    } else if (name == "--version") {
      o->version = true;
    } else if (name == "--verbose" || name == "-v") {
      o->verbose = true;
    } else if (name == "--dll") {
      if (!take()) return false;
      o->dll = value;
    } else if (name == "--device") {
      if (!take()) return false;
      o->device = value;
    } else if (name == "--timeout") {
      if (!take()) return false;
      // Zero is refused for --timeout; --interval, below, accepts 0.
      if (!ParseNumber(value, 3600000, &n) || n == 0)
        return bad("milliseconds 1..3600000", "毫秒数 1..3600000");
      o->timeout_ms = static_cast<int>(n);
    } else if (name == "--json") {
      o->json = true;
    } else if (name == "--no-search") {
      o->no_search = true;
    } else if (name == "--fix") {
      o->fix = true;
    } else if (name == "--lang") {
      if (!take()) return false;
      // The value is stored in o->lang; this parse keeps using `lang`, which was chosen from the
      // arguments before parsing began.
      if (value != "zh" && value != "en") return bad("zh or en", " zh 或 en");
      o->lang = value;
    } else if (name == "--plc-address" || name == "--mpi" || name == "--rack" || name == "--slot") {
      if (!take()) return false;
      if (!ParseNumber(value, 255, &n)) return bad("a number 0..255", "数字 0..255");
      // The chained conditional picks which field of o->params receives the byte.
      uint8_t byte = static_cast<uint8_t>(n);
      (name == "--plc-address" || name == "--mpi" ? o->params.plc_address
       : name == "--rack"                         ? o->params.rack
                                                  : o->params.slot) = byte;
    } else if (name == "--db") {
      if (!take()) return false;
      if (!ParseNumber(value, 65535, &n) || n == 0)
        return bad("a data block number 1..65535", "数据块号 1..65535");
      o->db = static_cast<uint16_t>(n);
      o->has_db = true;
    } else if (name == "--start") {
      if (!take()) return false;
      // The limit is s7::kMaxStart, while the message states 2097151 in its own text.
      if (!ParseNumber(value, s7::kMaxStart, &n))
        return bad("a byte address 0..2097151", "字节地址 0..2097151");
      o->start = static_cast<uint32_t>(n);
    } else if (name == "--count") {
      if (!take()) return false;
      if (!ParseNumber(value, 65535, &n) || n == 0) return bad("a byte count 1..65535", "字节数 1..65535");
      o->count = static_cast<uint16_t>(n);
      has_count = true;
    } else if (name == "--hex") {
      if (!take()) return false;
      // Each --hex replaces o->data. An empty list is refused, and so is a malformed one such as
      // "1 02", where the lone digit fails.
      if (!ParseHexBytes(value, &o->data) || o->data.empty())
        return bad("hex bytes such as '01 02 FF'", "十六进制字节，例如“01 02 FF”");
      has_data = true;
    } else if (name == "--text") {
      if (!take()) return false;
      if (value.empty()) return bad("some text", "一段文本");
      o->text = value;
      // data holds the UTF-8 bytes of the text here; main later replaces them with the bytes of
      // the ANSI code page.
      o->data.assign(value.begin(), value.end());
      has_data = true;
    } else if (name == "--interval") {
      if (!take()) return false;
      if (!ParseNumber(value, 3600000, &n)) return bad("milliseconds 0..3600000", "毫秒数 0..3600000");
      o->interval_ms = static_cast<int>(n);
    } else if (name == "--iterations") {
      if (!take()) return false;
      if (!ParseNumber(value, 1000000, &n) || n == 0) return bad("a count 1..1000000", "次数 1..1000000");
      o->iterations = static_cast<int>(n);
    } else if (!name.empty() && name[0] == '-') {
      *error = Fmt(L(lang, "unknown option {0}", "未知选项 {0}"), {name});
      return false;
    } else if (o->command == Command::kDoctor && !has_doctor_device) {
      o->device = name;  // doctor [DEVICE]
      has_doctor_device = true;
    } else if (o->command != Command::kNone) {
      *error = Fmt(L(lang, "one command at a time, not also '{0}'", "一次只能执行一个命令，不能再加“{0}”"),
                   {name});
      return false;
    } else if (name == "register") {
      o->command = Command::kRegister;
    } else if (name == "station") {
      o->command = Command::kStation;
    } else if (name == "record") {
      o->command = Command::kRecord;
    } else if (name == "read") {
      o->command = Command::kRead;
    } else if (name == "write") {
      o->command = Command::kWrite;
    } else if (name == "watch") {
      o->command = Command::kWatch;
    } else if (name == "doctor") {
      o->command = Command::kDoctor;
    } else {
      *error = Fmt(L(lang, "unknown command '{0}'", "未知命令“{0}”"), {name});
      return false;
    }
  }
  // Help and version skip the command checks, so "scpcli --help" needs no command.
  if (o->help || o->version) return true;
  switch (o->command) {
    case Command::kNone:
      *error = L(lang, "no command given", "没有给出命令");
      return false;
    case Command::kRead:
    case Command::kWatch:
      // read and watch need both --db and --count; --start may be left out.
      if (!o->has_db || !has_count) {
        *error = L(lang, "read and watch need --db and --count", "read 和 watch 需要 --db 和 --count");
        return false;
      }
      break;
    case Command::kWrite:
      // write needs --db and bytes from --hex or --text, since has_data is set only by those two
      // options.
      if (!o->has_db || !has_data) {
        *error = L(lang, "write needs --db and --hex or --text", "write 需要 --db 以及 --hex 或 --text");
        return false;
      }
      break;
    // register, station, record and doctor need no more options at this point.
    default:
      break;
  }
  return true;
}

std::string Usage(const std::string& default_dll, Lang lang) {
  // Returns the Chinese text for kZh and the English text for every other value; both splice
  // default_dll into the --dll line.
  if (lang == Lang::kZh) {
    return "用法：scpcli [选项] 命令 [命令选项]\n"
           "像编程软件一样通过驱动 DLL 与 PLC 通信：打开一个逻辑设备，把请求块交给 SCP_send，\n"
           "每收到一个通知就用 SCP_receive 取回应答。\n"
           "\n"
           "命令：\n"
           "  register                注册驱动及其逻辑设备（DllRegisterServer）；\n"
           "                          读出并显示驱动的消息框，然后关闭它\n"
           "  station                 网关模块的站号字节（模块查询，服务 11）\n"
           "  record                  模块的 127 字节记录，十六进制显示（模块查询，服务 26）\n"
           "  read  --db N --start S --count C\n"
           "                          从字节 S 起读取数据块 N 的 C 个字节\n"
           "  write --db N --start S (--hex '字节' | --text 文本)\n"
           "                          从字节 S 起把字节写入数据块 N\n"
           "  watch --db N --start S --count C [--interval 毫秒] [--iterations N]\n"
           "                          在同一个连接上反复读取，显示延迟和速率\n"
           "                          （默认：每 1000 毫秒一次，共 10 次）\n"
           "  doctor [设备] [--mpi N] [--rack R] [--slot S] [--json] [--no-search] [--fix]\n"
           "                          分十步检查从驱动到 PLC 的整条链路，指出哪一环断了、原因\n"
           "                          和处理方法（设备默认 TalvoPD(MPI)）；--json：结果输出为\n"
           "                          一个 JSON 对象；--no-search：不做 UDP 搜索；--fix：把搜索\n"
           "                          到的唯一模块的地址写入该设备的设置\n"
           "\n"
           "选项：\n"
           "  --dll 路径              驱动（默认：scpcli.exe 旁边的 " +
           default_dll +
           "，\n"
           "                          否则像编程软件一样按此名称从系统目录加载）；只给文件名时\n"
           "                          只在系统目录中查找，从不在当前文件夹或 PATH 中查找：\n"
           "                          当前文件夹中的驱动请写 .\\文件名\n"
           "  --device 名称           逻辑设备（默认 TalvoPD(MPI)）\n"
           "  --timeout 毫秒          等待驱动每个应答的最长时间（默认 20000）\n"
           "  --no-window             不注册通知窗口：每个应答都用一次带超时的 SCP_receive\n"
           "                          等待，和 S7 库的做法一样\n"
           "  --plc-address N, --mpi N  PLC 的总线地址（默认 2）\n"
           "  --rack N, --slot N      CPU 的机架号和槽号（默认 0 和 2）\n"
           "  -v, --verbose           显示每个请求块和应答\n"
           "  --lang zh|en            中文或英文（默认：用户的界面语言）\n"
           "  --version               显示 scpcli 的版本\n"
           "\n"
           "连接请求为模块带有 20 个连接参数字节：PLC 地址、本站地址（0）、机架号、槽号、\n"
           "连接类型 1（编程设备），其余为零。\n"
           "\n"
           "退出码：0 成功，1 其他故障，2 命令行有误，3 超时，4 无法到达模块或 PLC，\n"
           "5 连接被中断，6 PLC 拒绝了请求\n"
           "doctor 的退出码：第一个失败步骤的编号，没有失败时为 0（不论有无警告）：1 驱动，\n"
           "2 注册，3 设置，4 PC 网络，5 搜索，6 TCP，7 模块，8 总线，9 PLC，10 时间；\n"
           "命令行有误时同样为 2，并在标准错误输出上给出说明\n";
  }
  return "usage: scpcli [options] COMMAND [command options]\n"
         "Talks to a PLC through the driver DLL, the way the host does: opens a logical device,\n"
         "hands request blocks to SCP_send and collects the answers with SCP_receive on each notice.\n"
         "\n"
         "commands:\n"
         "  register                register the driver and its logical devices (DllRegisterServer);\n"
         "                          the driver's message box is read, printed and closed\n"
         "  station                 the gateway module's station byte (module query, service 11)\n"
         "  record                  the module's 127-byte record in hex (module query, service 26)\n"
         "  read  --db N --start S --count C\n"
         "                          read C bytes of data block N from byte S\n"
         "  write --db N --start S (--hex 'BYTES' | --text STRING)\n"
         "                          write bytes into data block N from byte S\n"
         "  watch --db N --start S --count C [--interval MS] [--iterations N]\n"
         "                          read again and again on one connection; latency and rate\n"
         "                          (defaults: every 1000 ms, 10 times)\n"
         "  doctor [DEVICE] [--mpi N] [--rack R] [--slot S] [--json] [--no-search] [--fix]\n"
         "                          walk the chain from the driver to the PLC in ten steps and say\n"
         "                          which link broke, why, and what to do (DEVICE default\n"
         "                          TalvoPD(MPI)); --json: the findings as one JSON object;\n"
         "                          --no-search: no UDP search; --fix: write the address of the one\n"
         "                          module the search found into the device's settings\n"
         "\n"
         "options:\n"
         "  --dll PATH              the driver (default: " +
         default_dll +
         " next to scpcli.exe,\n"
         "                          else by that name from the system directory, as the host loads it);\n"
         "                          a bare name is looked for in the system directory only, never in\n"
         "                          the current folder or on PATH: write .\\NAME for the current folder\n"
         "  --device NAME           logical device (default TalvoPD(MPI))\n"
         "  --timeout MS            longest wait for each answer of the driver (default 20000)\n"
         "  --no-window             register no notice window: each answer is awaited by one\n"
         "                          SCP_receive with the time-out, as S7 libraries do\n"
         "  --plc-address N, --mpi N  bus address of the PLC (default 2)\n"
         "  --rack N, --slot N      rack and slot of the CPU (default 0 and 2)\n"
         "  -v, --verbose           show every request block and answer\n"
         "  --lang zh|en            Chinese or English (default: the user's UI language)\n"
         "  --version               show the version of scpcli\n"
         "\n"
         "The connect request carries 20 connection parameter bytes for the module: PLC address,\n"
         "own address (0), rack, slot, connection type 1 (programming device), then zeros.\n"
         "\n"
         "exit status: 0 ok, 1 other failure, 2 bad command line, 3 time-out, 4 module or PLC\n"
         "unreachable, 5 connection aborted, 6 the PLC refused the request\n"
         "doctor's exit status: the number of the first failed step, 0 when none failed (warnings\n"
         "or not): 1 driver, 2 registration, 3 settings, 4 PC network, 5 search, 6 TCP, 7 module,\n"
         "8 bus, 9 PLC, 10 timing; a bad command line also gives 2, with a message on stderr\n";
}

// Formats each byte as two uppercase hex digits separated by single spaces: {0x01, 0xAB} gives "01
// AB", and no bytes give "".
std::string HexBytes(const Bytes& bytes) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += two;
  }
  return text;
}

// Writes sixteen bytes per row: the decimal address six wide, the hex columns, then the printable
// characters. A short last row is padded with spaces so its text column lines up; 20 bytes from
// address 100 give rows headed 100 and 116.
std::vector<std::string> HexDumpLines(const Bytes& bytes, uint32_t first_address) {
  std::vector<std::string> lines;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    char head[16];
    std::snprintf(head, sizeof head, "%6lu  ", static_cast<unsigned long>(first_address + row));
    std::string hex;
    std::string text;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        hex += two;
        // Only printable ASCII from 0x20 to 0x7E is shown as itself; every other byte appears as
        // '.'.
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        hex += "   ";
      }
    }
    lines.push_back(head + hex + " " + text);
  }
  return lines;
}

// Reads pairs of hex digits, which may be separated by spaces, commas or colons or may run
// together: "01FF" and "01:ff" both give {0x01, 0xFF}.
bool ParseHexBytes(const std::string& text, Bytes* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // A trailing odd digit fails. Empty text succeeds with no bytes, which --hex then refuses.
  return high < 0;
}

}  // namespace scpcli
