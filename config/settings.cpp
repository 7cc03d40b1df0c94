#include "config/settings.h"

#include <windows.h>

#include <mutex>


#include "runtime/build_traits.h"
#include "runtime/slim_lock.h"
#include "runtime/message_box.h"

namespace {

// Every open overwrites the settings while sessions and queries read them from other threads;
// a small lock keeps the address text whole.
SlimLock g_settings_lock;
// Its construction allocates nothing: the default address (13 characters) fits the string's own buffer.
ModuleSettings g_settings;  // NOLINT(cert-err58-cpp)

class SettingsKey {
 public:
  SettingsKey(DeviceKind kind, REGSAM access) {
    const std::string path = SettingsKeyPath(traits::kSinecRoot, kind);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~SettingsKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  bool open() const { return key_ != nullptr; }

  // One value into an 80-byte buffer with the full capacity; the registry's type is not examined.
  bool Read(const char* name, std::string& text) const {
    uint8_t buffer[kSettingsValueCapacity] = {};
    DWORD size = sizeof buffer;
    if (RegQueryValueExA(key_, name, nullptr, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
    return TakeSettingsText(buffer, size, text);
  }

  void Write(const char* name, const std::string& text) const {
    RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size()) + 1);
  }

 private:
  HKEY key_ = nullptr;
};

void ShowRegistryMessage() { ShowMessage(traits::kRegistryMessage); }

}  // namespace

ModuleSettings CurrentModuleSettings() {
  std::lock_guard<SlimLock> lock(g_settings_lock);
  return g_settings;
}

int CurrentModulePort() {
  std::lock_guard<SlimLock> lock(g_settings_lock);
  return g_settings.port;
}

bool LoadModuleSettings(const char* kind_text) {
  const SettingsKey key(SelectKind(kind_text), KEY_READ);
  if (!key.open()) {
    ShowRegistryMessage();
    return false;
  }
  // In this order, each value in force as soon as it is read; the first that fails stops the load.
  using Store = void (*)(ModuleSettings&, const std::string&);
  static const struct {
    const char* name;
    Store store;
    unsigned message;  // string id, shown when the value cannot be read
  } kValues[] = {
      {"TCP_ADDR", [](ModuleSettings& m, const std::string& t) { m.address = t; }, traits::kRegistryMessage},
      {"TCP_TIMEOUT", [](ModuleSettings& m, const std::string& t) { m.timeout_ms = AtoiLike(t.c_str()); },
       traits::kRegistryMessage},
      {"TCP_PORT", [](ModuleSettings& m, const std::string& t) { m.port = AtoiLike(t.c_str()); },
       traits::kRegistryMessage},
      {"FastAck", [](ModuleSettings& m, const std::string& t) { m.fast_ack = AtoiLike(t.c_str()) == 1; },
       traits::kFastAckMessage},
  };
  std::string text;
  for (const auto& value : kValues) {
    if (!key.Read(value.name, text)) {
      ShowMessage(value.message);
      return false;
    }
    std::lock_guard<SlimLock> lock(g_settings_lock);
    value.store(g_settings, text);
  }
  return true;
}

bool ReadSettingsTexts(DeviceKind kind, const char* const* names, std::string* values, int count) {
  const SettingsKey key(kind, KEY_READ);
  bool ok = key.open();
  for (int i = 0; ok && i < count; ++i) ok = key.Read(names[i], values[i]);
  if (!ok) ShowRegistryMessage();
  return ok;
}

bool WriteSettingsTexts(DeviceKind kind, const std::string& address, const std::string& port,
                        const std::string& timeout, bool fast_ack) {
  const SettingsKey key(kind, KEY_WRITE);
  if (!key.open()) {
    ShowRegistryMessage();
    return false;
  }
  key.Write("TCP_ADDR", address);
  key.Write("TCP_PORT", port);
  key.Write("TCP_TIMEOUT", timeout);
  key.Write("FastAck", fast_ack ? "1" : "0");
  return true;
}
