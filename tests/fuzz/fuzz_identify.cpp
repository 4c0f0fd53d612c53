// Identification over an emulated controller whose product ID, report 2 and
// report 3 replies, faults and configuration block come from the input,
// with a recording registry. Checks the decoding against the product table
// and the identity report layouts, the order and contents of the
// exchanges, the device-parameters probe, and that nothing is left open.
//
// Input (missing bytes read as zero):
//   0      product ID choice: bit 7 set: a table-edge ID picked by byte 1;
//          otherwise bytes 1-2 are the product ID, big-endian
//   3      faults: bit 0 report 2 fails, bit 1 report 3 fails, bit 2 the
//          k-th report 7 fails (k from byte 4), bit 3 the key opens,
//          bit 4 the key's close fails, bit 5 the record is not open
//   5-12   report 2 reply; 13-20 report 3 reply
//   21-27  bytes 1-7 of the record's report buffer beforehand
//   28-35  identity fields beforehand; 36 seed of the configuration block
//   37-    the HID interface path
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "fuzz_support.h"
#include "platform/hid.h"
#include "platform/registry.h"
#include "platform/sleep.h"

namespace {

constexpr std::uint16_t kEdgeIds[] = {0x7C3F, 0x7C40, 0x7C44, 0x7C48, 0x7C49, 0x7C5F, 0x7C60, 0x7C65,
                                      0x7C69, 0x7C6A, 0x7C10, 0x7C11, 0x7C12, 0x7C2A, 0x0000, 0xFFFF};

struct Row {
  std::uint8_t family;
  std::int32_t firmware, config, packet;
};

// The product table as the controller families define it.
Row TableRow(std::uint16_t pid) {
  if (pid >= 0x7C40 && pid <= 0x7C48) return {0, 0, 0, 32};
  if (pid >= 0x7C60 && pid <= 0x7C69) return {1, 0x3000, 0x200, 32};
  if (pid == 0x7C11) return {2, 0x8000, 0x400, 24};
  return {2, 0x3000, 0x200, 32};
}

std::uint8_t Bcd(std::uint8_t b) { return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 0x0F)); }

class RecordingRegistry : public platform::IRegistry {
 public:
  struct Open {
    platform::RegRoot root;
    std::string subKey;
    std::uint32_t access;
    std::size_t exchangesBefore;
  };
  bool opens = false;
  bool closeFails = false;
  const emu::ControllerModel* model = nullptr;
  std::vector<Open> openCalls;
  std::vector<platform::RegKey> closeCalls;

  bool OpenKey(platform::RegRoot root, const std::string& subKey, std::uint32_t access,
               platform::RegKey& out) override {
    openCalls.push_back({root, subKey, access, model->Record().size()});
    if (!opens) return false;
    out = 0x1234;
    return true;
  }
  bool CloseKey(platform::RegKey key) override {
    closeCalls.push_back(key);
    return !closeFails;
  }
};

// The key path by the device-parameters rule, in the C locale where every
// byte is a character.
std::string KeyPathOf(const std::string& path) {
  auto find = [&](int from) -> int {
    if (from < 0 || static_cast<std::size_t>(from) >= path.size()) return -1;
    const std::size_t at = path.find('#', static_cast<std::size_t>(from));
    return at == std::string::npos ? -1 : static_cast<int>(at);
  };
  auto piece = [&](int start, int count) -> std::string {
    if (start < 0) start = 0;
    if (count < 0) count = 0;
    if (static_cast<std::size_t>(start) >= path.size()) return {};
    return path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
  };
  const int a = find(1), b = find(a + 1);
  const std::string s1 = piece(a + 1, b - a - 1);
  const int d = find(b + 1);
  const std::string s2 = piece(b + 1, d - b - 1);
  return "System\\CurrentControlSet\\Enum\\HID\\" + s1 + "\\" + s2 + "\\Device Parameters";
}

std::vector<emu::Exchange> Of(const std::vector<emu::Exchange>& all, std::uint8_t id) {
  std::vector<emu::Exchange> out;
  for (const emu::Exchange& e : all) {
    if (e.reportId == id) out.push_back(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetSleepHook([](unsigned) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[37] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  const std::string path =
      size > sizeof in ? std::string(reinterpret_cast<const char*>(data) + sizeof in, size - sizeof in)
                       : std::string("/dev/hidraw0");

  const std::uint16_t pid = (in[0] & 0x80) ? kEdgeIds[in[1] % (sizeof kEdgeIds / sizeof kEdgeIds[0])]
                                           : static_cast<std::uint16_t>(in[1] << 8 | in[2]);
  const std::uint8_t faults = in[3];
  const bool fail2 = faults & 1, fail3 = faults & 2, fail7 = faults & 4, startsClosed = faults & 32;
  const int fail7At = 1 + in[4] % 44;
  const std::uint8_t* r2 = in + 5;
  const std::uint8_t* r3 = in + 13;

  emu::ControllerConfig config;
  config.productId = pid;
  std::memcpy(config.report2, r2, 8);
  std::memcpy(config.report3, r3, 8);
  int firmwareSize = 0, configSize = 0;
  emu::FamilySizes(pid, firmwareSize, configSize);
  config.configBlock.resize(static_cast<std::size_t>(configSize));
  for (int i = 0; i < configSize; ++i) config.configBlock[i] = static_cast<std::uint8_t>(i * 31 + in[36]);
  emu::FaultConfig faultConfig;
  faultConfig.failReport2At = fail2 ? 1 : 0;
  faultConfig.failReport3At = fail3 ? 1 : 0;
  faultConfig.failReport7At = fail7 ? fail7At : 0;
  auto model = std::make_shared<emu::ControllerModel>(config, faultConfig);

  emu::InProcessHid hid;
  hid.AddController(path, model);
  RecordingRegistry registry;
  registry.opens = faults & 8;
  registry.closeFails = faults & 16;
  registry.model = model.get();
  platform::SetHid(&hid);
  platform::SetRegistry(&registry);

  int result = 0;
  {
    auto device = std::make_unique<CDevice>();
    device->m_strDevicePath = path;
    device->m_wVendorID = 0x5A3C;
    device->m_wProductID = pid;
    std::memcpy(device->m_Report + 1, in + 21, 7);
    device->m_byRevision = in[28];
    device->m_byFwMajor = in[29];
    device->m_byFwMinor = in[30];
    device->m_wFwBuild = static_cast<std::uint16_t>(in[31] << 8 | in[32]);
    device->m_byFwYear = in[33];
    device->m_byFwMonth = in[34];
    device->m_byFwDay = in[35];
    if (!startsClosed) {
      device->Open();
      FUZZ_CHECK(device->IsOpen() == 1);
    }
    const CDevice& d = *device;
    const std::uint8_t oldFamily = d.m_byFamily;
    const std::int32_t oldFirmware = d.m_nFirmwareSize, oldConfig = d.m_nConfigSize,
                       oldPacket = d.m_nPacketSize;

    result = device->Identify();
    const std::vector<emu::Exchange> record = model->Record();

    auto identityKept = [&] {
      FUZZ_CHECK(d.m_byRevision == in[28] && d.m_byFwMajor == in[29] && d.m_byFwMinor == in[30]);
      FUZZ_CHECK(d.m_wFwBuild == (in[31] << 8 | in[32]));
      FUZZ_CHECK(d.m_byFwYear == in[33] && d.m_byFwMonth == in[34] && d.m_byFwDay == in[35]);
    };

    if (startsClosed) {
      FUZZ_CHECK(result == 0);
      FUZZ_CHECK(record.empty() && registry.openCalls.empty());
      FUZZ_CHECK(d.m_byFamily == oldFamily && d.m_nFirmwareSize == oldFirmware);
      FUZZ_CHECK(d.m_nConfigSize == oldConfig && d.m_nPacketSize == oldPacket);
      identityKept();
    } else {
      // Sizes come from the product ID alone, whatever the reports do.
      const Row row = TableRow(pid);
      FUZZ_CHECK(d.m_byFamily == row.family && d.m_nFirmwareSize == row.firmware);
      FUZZ_CHECK(d.m_nConfigSize == row.config && d.m_nPacketSize == row.packet);

      // Report 2 goes first, carrying what the buffer held.
      FUZZ_CHECK(!record.empty());
      const emu::Exchange& q2 = record[0];
      FUZZ_CHECK(q2.direction == emu::Direction::Get && q2.reportId == 2 && q2.length == 8);
      FUZZ_CHECK(std::memcmp(q2.request.data() + 1, in + 21, 7) == 0);

      if (fail2) {
        FUZZ_CHECK(result == 0 && record.size() == 1 && registry.openCalls.empty());
        identityKept();
      } else {
        FUZZ_CHECK(d.m_byFwDay == Bcd(r2[1]) && d.m_byFwMonth == Bcd(r2[2]) && d.m_byFwYear == Bcd(r2[3]));
        FUZZ_CHECK(d.m_byFwMajor == (r2[4] >> 4) && d.m_byFwMinor == (r2[4] & 0x0F));

        // The probe runs exactly when report 2 asks for it, between the two reports.
        if (r2[6] == 0xF3) {
          FUZZ_CHECK(registry.openCalls.size() == 1);
          const RecordingRegistry::Open& open = registry.openCalls[0];
          FUZZ_CHECK(open.root == platform::kHKeyLocalMachine && open.access == platform::kKeyAllAccess);
          FUZZ_CHECK(open.subKey == KeyPathOf(path));
          FUZZ_CHECK(open.exchangesBefore == 1);
          FUZZ_CHECK(registry.closeCalls.size() == (registry.opens ? 1u : 0u));
          if (registry.opens) FUZZ_CHECK(registry.closeCalls[0] == 0x1234);
        } else {
          FUZZ_CHECK(registry.openCalls.empty() && registry.closeCalls.empty());
        }

        // Report 3 carries bytes 1 to 7 of the report 2 reply, probe or not.
        FUZZ_CHECK(record.size() >= 2);
        const emu::Exchange& q3 = record[1];
        FUZZ_CHECK(q3.direction == emu::Direction::Get && q3.reportId == 3 && q3.length == 8);
        FUZZ_CHECK(std::memcmp(q3.request.data() + 1, r2 + 1, 7) == 0);

        if (fail3) {
          FUZZ_CHECK(result == 0 && record.size() == 2);
          FUZZ_CHECK(d.m_wFwBuild == r2[7] * 256);
          FUZZ_CHECK(d.m_byRevision == in[28]);
        } else {
          FUZZ_CHECK(result == 1);
          FUZZ_CHECK(d.m_wFwBuild == ((r2[7] << 8) + r3[6]));
          const std::uint8_t revision = pid == 0x7C60 ? 1 : pid == 0x7C2A ? 0 : r3[5];
          FUZZ_CHECK(d.m_byRevision == revision);

          // Then the configuration block, for families that have one.
          const std::vector<emu::Exchange> reads = Of(record, 7);
          FUZZ_CHECK(reads.size() + 2 == record.size());
          const int packets = row.config == 0 ? 0 : row.config / row.packet;
          const int expected = fail7 && fail7At <= packets ? fail7At : packets;
          FUZZ_CHECK(static_cast<int>(reads.size()) == expected);
          const int good = fail7 && fail7At <= packets ? fail7At - 1 : packets;
          for (const emu::Exchange& e : reads)
            FUZZ_CHECK(e.length == static_cast<std::size_t>(row.packet) + 8);
          for (int i = 0; i < good * row.packet; ++i) {
            FUZZ_CHECK(d.m_ConfigData[i] == config.configBlock[static_cast<std::size_t>(i)]);
          }
        }
      }
    }
    device->Close();
  }
  FUZZ_CHECK(hid.OpenHandles() == 0 && hid.StrayCloses() == 0);
  platform::SetRegistry(nullptr);
  platform::SetHid(nullptr);
  return 0;
}
