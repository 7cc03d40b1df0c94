// The module's side of the UDP maintenance protocol, without sockets: one simulated gateway module
// that answers a request datagram with the reply a module sends, and keeps the state that set IP
// and parameter writes change. The network side (maintenance_simulator.h) feeds it datagrams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modsim {

using Bytes = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 4>;  // network order: the first dotted number first

inline constexpr std::uint16_t kDiscoveryPort = 25384;
inline constexpr std::uint16_t kMaintenancePort = 25385;
inline constexpr std::size_t kParameterBlockSize = 100;
inline constexpr std::size_t kDiagnosisRecordSize = 204;
inline constexpr int kStationCount = 127;

// What makes a module answer nothing, to let the driver's time-outs run.
enum Silence : unsigned {
  kAnswerAll = 0,
  kSilentSearch = 1u << 0,
  kSilentSetIp = 1u << 1,
  kSilentRead = 1u << 2,
  kSilentWrite = 1u << 3,
  kSilentDiagnosis = 1u << 4,
};

struct ModuleIdentity {
  std::string name = "TalvoGW";   // up to 16 characters
  std::string firmware = "1203";  // 4 characters, shown as 1.2.0.3
  std::string date = "20240315";  // 8 characters, shown as 2024-03-15
  std::string oem = "TLVO";       // 4 characters
  std::uint8_t mode = 0x22;       // protocol-mode code
  std::array<std::uint8_t, 6> mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, 0x02};  // serial number: last 3 bytes
  Address address = {127, 0, 0, 2};  // the IP address it reports and listens on
  Address mask = {255, 255, 255, 0};
  Address gateway = {127, 0, 0, 1};
};

// The live values of the diagnosis record. Each diagnosis request moves the counters and the uptime.
struct DiagnosisValues {
  std::uint8_t bus_state = 1;
  std::uint8_t baud_detection = 1;
  std::uint32_t baud_rate = 187500;
  std::array<std::uint8_t, kStationCount> stations{};  // 0x30 master, 0x00 slave, else absent
  std::uint32_t total_requests = 1000;
  std::uint32_t correct_responses = 990;
  std::uint32_t error_responses = 10;
  std::uint8_t s7tcp_clients = 1;
  std::uint8_t talvo_clients = 2;
  std::uint8_t modbus_clients = 0;
  std::uint32_t uptime_minutes = 1500;
  std::uint32_t fault_code = 0;
};

// Parses "a.b.c.d" (four decimal numbers 0..255).
std::optional<Address> ParseAddress(const std::string& text);
std::string FormatAddress(const Address& address);

class ModuleResponder {
 public:
  explicit ModuleResponder(const ModuleIdentity& identity);

  // A datagram that reached the discovery port (search, set IP) or the maintenance port (read,
  // write, diagnosis); the reply to send back to its sender, or nothing.
  std::optional<Bytes> OnDiscovery(const std::uint8_t* data, std::size_t size);
  std::optional<Bytes> OnMaintenance(const std::uint8_t* data, std::size_t size);

  // The replies as the module would send them now.
  Bytes ModuleRecord() const;
  Bytes ReadReply() const;
  Bytes DiagnosisRecord() const;

  std::uint32_t serial() const;
  Address address() const;
  // The parameter block as the module keeps it (100 bytes; bytes 0-7 are the read reply's header).
  const Bytes& parameters() const { return parameters_; }
  DiagnosisValues& diagnosis() { return diagnosis_; }

  void set_silence(unsigned silence) { silence_ = silence; }
  // Diagnosis records whose length field disagrees with their size: the driver must ignore them.
  void set_malformed_diagnosis(bool malformed) { malformed_diagnosis_ = malformed; }

 private:
  ModuleIdentity identity_;
  Bytes parameters_;
  DiagnosisValues diagnosis_;
  unsigned silence_ = kAnswerAll;
  bool malformed_diagnosis_ = false;
};

}  // namespace modsim
