// The debug trace as a viewer sees it: a pipe server of the test's own, and the shipped viewer.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/trace_lines.h"
#include "tests/wine/harness.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\Talvo_DEBUG";
constexpr char kProbe[] = "probe";

// The viewer's end of the pipe: one inbound instance, read on a thread until the client goes.
class PipeServer {
 public:
  PipeServer() {
    pipe_ = CreateNamedPipeA(kPipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Serve(); });
  }
  ~PipeServer() { Finish(); }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }

  // Every line received. A client of the test's own sends the line "probe" at the end; it gets
  // through only if the driver never took the single instance.
  std::vector<std::string> Finish() {
    if (pipe_ == INVALID_HANDLE_VALUE) return lines_;
    HANDLE probe = CreateFileA(kPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(probe, kProbe, sizeof kProbe, &written, nullptr);
      CloseHandle(probe);
    }
    thread_.join();
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    return lines_;
  }

 private:
  void Serve() {
    if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
        GetLastError() != ERROR_NO_DATA)
      return;
    TraceLineSplitter splitter;
    char buffer[4096];
    for (;;) {
      DWORD got = 0;
      const BOOL ok = ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr);
      for (std::string& line : splitter.Feed(buffer, got)) lines_.push_back(std::move(line));
      if (!ok) break;
    }
    if (!splitter.Pending().empty()) lines_.push_back("unterminated: " + splitter.TakePending());
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::vector<std::string> lines_;
};

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host has the common controls loaded long before it loads the driver. Loading them here,
    // before any thread starts, keeps their start-up out of the driver's load: under Wine it
    // deadlocks now and then against a thread (the catcher's) that is loading the display driver.
    common_controls_ = LoadLibraryA("comctl32.dll");
    harness::DeleteSinecTree();
    harness::WriteSettings("TalvoPD(MPI)",
                           {{"TCP_ADDR", "127.0.0.1"}, {"TCP_TIMEOUT", "4000"}, {"TCP_PORT", "102"}, {"FastAck", "1"}});
    boxes_ = std::make_unique<harness::MessageBoxCatcher>();
  }
  void TearDown() override {
    EXPECT_TRUE(boxes_->Boxes().empty());
    boxes_.reset();
    harness::DeleteSinecTree();
    FreeLibrary(common_controls_);
  }
  HMODULE common_controls_ = nullptr;
  std::unique_ptr<harness::MessageBoxCatcher> boxes_;
};

// A window handle whose low 32 bits print as -2 (the 64-bit build drops the high bits).
const HWND kWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1FFFFFFFEull));

// A short session of SCP calls; the results do not depend on the trace. The block sent is a
// data request of subsystem 0x40 on a handle without a session: it is dropped, nothing goes out.
void RunSession(harness::Driver& driver) {
  ASSERT_NE(driver.send, nullptr);
  ASSERT_NE(driver.receive, nullptr);
  EXPECT_EQ(driver.open("TalvoPD(MPI)"), 0);
  EXPECT_EQ(driver.set_hwnd_msg(64, kWindow, 1024), -1);
  EXPECT_EQ(driver.get_errno(), 225);
  char block[82] = {};
  block[0] = 0x01;
  block[12] = 0x40;  // subsystem
  block[13] = 0x06;  // opcode
  block[14] = 0x01;  // response
  block[60] = 0x01;  // l_status 0x8001, negative
  block[61] = static_cast<char>(0x80);
  block[80] = 0x32;  // user data
  block[81] = 0x07;
  EXPECT_EQ(driver.send(3, sizeof block, block), 0);
  char buffer[600];
  unsigned short delivered = 99;
  driver.receive(0, 0, &delivered, sizeof buffer, buffer);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(driver.close(0), 0);
}

const std::vector<std::string> kSessionLines = {
    "SCP_open: TalvoPD(MPI)",
    "SetSinecHWndMsg: handle=64, hwnd=-2, msg_id= 1024",
    "SCP_get_errno",
    "Scp_send,Handle=3,Length=82,rb_Data= rb2_header.reserved=00010000,length=00,user=0000,rb_type=00,"
    "priority=00,reserved_1=00,reserved_2=0000,subsystem=40,opcode=06,response=0001,fill_length_1=0000,"
    "reserved_3=00,seg_length_1=0000,offset_1=0000,reserved_4=0000,fill_length_2=0000,reserved_5=00,"
    "seg_length_2=0000,.offset_2=0000,reserved_6=0000,application_block.opcode=00,subsystem=00,id=0000,"
    "service=0000,loc_add.station=00,loc_add.segment=00,ssap=00,.dsap=00,rem_add.station=00,"
    "rem_add.segment=00,serv_class=0000,receive_l_sdu.buffer_prt=00000000,receive_l_sdu.length=00,"
    "reserved1=00,reserved2=00,send_l_sdu.buffer_prt=00000000,send_l_sdu.length=00,.l_status=FFFF8001,"
    "reserved3=00000000,//reserved=000000000000000000000000,//reference=0000,//user_data= 32 07 ",
    "Receive data not ready.",
    "SCP_close: handle=0",
    "ExitInstance",
};

TEST_F(Trace, LinesReachAViewerListeningAtLoad) {
  struct Case {
    const char* what;
    bool viewer_at_load;
    bool session;
    std::vector<std::string> lines;  // what the 64-bit build writes
  };
  const std::vector<Case> cases = {
      {"viewer at load, a short session", true, true, kSessionLines},
      {"viewer at load, no calls", true, false, {"ExitInstance"}},
      {"viewer only after load", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<PipeServer> viewer;
    if (c.viewer_at_load) viewer = std::make_unique<PipeServer>();
    const DWORD t0 = GetTickCount();
    auto driver = std::make_unique<harness::Driver>();
    const DWORD load_ms = GetTickCount() - t0;
    ASSERT_NE(driver->module, nullptr);
    if (!c.viewer_at_load) {
      EXPECT_LT(load_ms, 500u) << "with no pipe the load must not wait";
      viewer = std::make_unique<PipeServer>();
    }
    ASSERT_TRUE(viewer->ok());
    if (c.session) RunSession(*driver);
    driver.reset();
    const std::vector<std::string> expected =
        traits::kHasTrace && !c.lines.empty() ? c.lines : std::vector<std::string>{kProbe};
    EXPECT_EQ(viewer->Finish(), expected);
  }
}

#if TALVO_BUILD_64
std::string ExeDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir = path;
  return dir.substr(0, dir.find_last_of('\\') + 1);
}

// The shipped viewer, started first as its user would, copies the session's lines to its file.
TEST_F(Trace, ShippedViewerShowsTheSession) {
  const std::string tracev = ExeDirectory() + "tracev.exe";
  ASSERT_NE(GetFileAttributesA(tracev.c_str()), INVALID_FILE_ATTRIBUTES) << tracev;
  char temp[MAX_PATH] = {}, file[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  GetTempFileNameA(temp, "trc", 0, file);
  DeleteFileA(file);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE null_device = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = null_device;
  PROCESS_INFORMATION pi = {};
  std::string command = "\"" + tracev + "\" -n " + std::to_string(kSessionLines.size()) + " -o \"" + file + "\"";
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(null_device);
  bool listening = false;
  for (DWORD t0 = GetTickCount(); !listening && GetTickCount() - t0 < 10000; Sleep(20))
    listening = WaitNamedPipeA(kPipe, 100);
  EXPECT_TRUE(listening) << "tracev never created the pipe";

  if (listening) {
    harness::Driver driver;
    ASSERT_NE(driver.module, nullptr);
    RunSession(driver);
  }
  const bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(pi.hProcess, 1);
  DWORD exit_code = 1;
  GetExitCodeProcess(pi.hProcess, &exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(ended) << "tracev did not stop after its line count";
  EXPECT_EQ(exit_code, 0u);

  // Each line of the file: "YYYY-MM-DD HH:MM:SS.mmm  ", the driver's text and CR LF.
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_GT(line.size(), 25u) << line;
    EXPECT_EQ(line.substr(19, 1) + line.substr(23, 2), ".  ") << line;
    lines.push_back(line.substr(25));
  }
  in.close();
  DeleteFileA(file);
  EXPECT_EQ(lines, kSessionLines);
}
#endif

}  // namespace
