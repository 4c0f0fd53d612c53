#include "emulator/controller_model.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace emu {

namespace {

constexpr std::uint8_t kReportFirmwareIdentity = 0x02;
constexpr std::uint8_t kReportHardwareIdentity = 0x03;
constexpr std::uint8_t kReportConfigData = 0x07;
constexpr std::uint8_t kReportFirmwareData = 0x0D;

// Block transfers carry an 8-byte header (report ID and seven zero bytes)
// in front of the payload.
constexpr std::size_t kBlockHeader = 8;
constexpr std::size_t kIdentityLength = 8;

// True when the k-th report of a kind (counting from 1) is the one to fail.
bool Hits(int count, int at) { return at > 0 && count == at; }

}  // namespace

ModelSizes ModelOf(std::uint16_t productId) {
  struct Row {
    std::uint16_t first, last;  // product IDs, inclusive
    ModelSizes sizes;
  };
  // The controllers that cannot be upgraded hold no firmware area at all;
  // the large model moves 24-byte packets; every other product is the
  // common 12 KiB model.
  static constexpr Row kRows[] = {
      {0x7C40, 0x7C48, {0, 0, 32}},
      {0x7C11, 0x7C11, {0x8000, 0x400, 24}},
  };
  for (const Row& row : kRows)
    if (productId >= row.first && productId <= row.last) return row.sizes;
  return {0x3000, 0x200, 32};
}

const char* ConfigReadName(ConfigRead read) {
  return read == ConfigRead::ContinueAndWrap ? "wrap" : "restart";
}

bool ParseConfigRead(const std::string& name, ConfigRead& out) {
  for (const ConfigRead read : {ConfigRead::RestartOnIdentification, ConfigRead::ContinueAndWrap}) {
    if (name == ConfigReadName(read)) {
      out = read;
      return true;
    }
  }
  return false;
}

void FamilySizes(std::uint16_t productId, int& firmwareSize, int& configSize) {
  const ModelSizes sizes = ModelOf(productId);
  firmwareSize = sizes.firmwareSize;
  configSize = sizes.configSize;
}

ControllerModel::ControllerModel(ControllerConfig config, FaultConfig faults)
    : m_config(std::move(config)), m_faults(faults) {
  int familyFirmware = 0;
  int familyConfig = 0;
  FamilySizes(m_config.productId, familyFirmware, familyConfig);
  if (m_config.firmwareSize <= 0) m_config.firmwareSize = familyFirmware;
  if (m_config.configSize <= 0) m_config.configSize = familyConfig;
  m_config.configBlock.resize(static_cast<std::size_t>(m_config.configSize), 0);
  m_flash.assign(static_cast<std::size_t>(m_config.firmwareSize), 0xFF);
}

bool ControllerModel::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_gone || m_faults.refuseOpen) return false;
  ++m_openCount;
  return true;
}

void ControllerModel::Close() {
  // The controller does not see a host closing its handle; nothing to undo.
}

void ControllerModel::SetFaults(const FaultConfig& faults) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults = faults;
}

void ControllerModel::SetAnswerSource(IAnswerSource* source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_source = source;
}

unsigned ControllerModel::DelayLocked() const {
  return m_faults.latencyMs + (m_hanging ? m_faults.hangMs : 0u);
}

void ControllerModel::RestartPositionsLocked(std::uint8_t reportId, Direction direction) {
  // Neither block transfer carries an address: the controller tracks the
  // position itself. A write starts over as soon as anything else comes
  // in; the configuration read as its ConfigRead says.
  if (!(reportId == kReportConfigData && direction == Direction::Get) &&
      m_config.configRead == ConfigRead::RestartOnIdentification)
    m_configPos = 0;
  if (!(reportId == kReportFirmwareData && direction == Direction::Set)) m_flashPos = 0;
  m_lastReport = reportId;
}

namespace {
// The record of a request as it comes in.
Exchange Arrival(Direction direction, const std::uint8_t* buf, std::size_t len) {
  Exchange ex;
  ex.at = std::chrono::steady_clock::now();
  ex.direction = direction;
  ex.length = len;
  if (buf != nullptr && len > 0) {
    ex.reportId = buf[0];
    ex.request.assign(buf, buf + len);
  }
  return ex;
}
}  // namespace

Answer ControllerModel::GetFeature(std::uint8_t* buf, std::size_t len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Exchange ex = Arrival(Direction::Get, buf, len);

  if (m_source) {
    ScriptedAnswer scripted = m_source->Answer(Direction::Get, buf, len);
    if (scripted.outcome == Outcome::Ok && (buf == nullptr || scripted.reply.size() != len))
      scripted.outcome = Outcome::Refused;
    if (scripted.outcome == Outcome::Gone) m_gone = true;
    if (scripted.outcome == Outcome::Ok) {
      std::memcpy(buf, scripted.reply.data(), len);
      ex.reply = std::move(scripted.reply);
    }
    ex.outcome = scripted.outcome;
    m_record.push_back(std::move(ex));
    return Answer{scripted.outcome, 0};
  }

  Answer answer;
  answer.delayMs = DelayLocked();
  if (m_gone) {
    answer.outcome = Outcome::Gone;
  } else if (answer.delayMs > m_faults.controlTimeoutMs) {
    answer = Answer{Outcome::TimedOut, m_faults.controlTimeoutMs};
  } else if (buf == nullptr || len == 0) {
    answer.outcome = Outcome::Refused;
  } else {
    RestartPositionsLocked(ex.reportId, Direction::Get);
    std::vector<std::uint8_t> reply;
    answer.outcome = Outcome::Refused;
    switch (ex.reportId) {
      case kReportFirmwareIdentity:
      case kReportHardwareIdentity: {
        const bool isTwo = ex.reportId == kReportFirmwareIdentity;
        const int count = isTwo ? ++m_count2 : ++m_count3;
        const int failAt = isTwo ? m_faults.failReport2At : m_faults.failReport3At;
        if (len == kIdentityLength && !Hits(count, failAt)) {
          const std::uint8_t* src = isTwo ? m_config.report2 : m_config.report3;
          reply.assign(src, src + kIdentityLength);
          answer.outcome = Outcome::Ok;
        }
        break;
      }
      case kReportConfigData: {
        const int count = ++m_count7;
        const std::size_t blockSize = m_config.configBlock.size();
        if (len > kBlockHeader && blockSize > 0 && !Hits(count, m_faults.failReport7At)) {
          const std::size_t packet = len - kBlockHeader;
          reply.assign(len, 0);
          reply[0] = kReportConfigData;
          for (std::size_t j = 0; j < packet; ++j) {
            reply[kBlockHeader + j] =
                m_config.configBlock[(static_cast<std::size_t>(m_configPos) + j) % blockSize];
          }
          m_configPos = static_cast<int>((static_cast<std::size_t>(m_configPos) + packet) % blockSize);
          answer.outcome = Outcome::Ok;
        }
        break;
      }
      default:
        break;  // report 13 is set-only; any other ID is unknown
    }
    if (answer.outcome == Outcome::Ok) {
      std::memcpy(buf, reply.data(), len);
      ex.reply = std::move(reply);
    }
  }
  ex.outcome = answer.outcome;
  m_record.push_back(std::move(ex));
  return answer;
}

Answer ControllerModel::SetFeature(const std::uint8_t* buf, std::size_t len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Exchange ex = Arrival(Direction::Set, buf, len);

  // A scripted set that is taken goes through the protocol below for the
  // flash; whatever that says, the script's outcome stands.
  std::optional<Outcome> scripted;
  if (m_source) {
    scripted = m_source->Answer(Direction::Set, buf, len).outcome;
    if (*scripted != Outcome::Ok) {
      if (*scripted == Outcome::Gone) m_gone = true;
      ex.outcome = *scripted;
      m_record.push_back(std::move(ex));
      return Answer{*scripted, 0};
    }
  }

  Answer answer;
  answer.outcome = Outcome::Refused;
  if (m_gone) {
    answer.outcome = Outcome::Gone;
  } else if (buf != nullptr && len > 0) {
    RestartPositionsLocked(ex.reportId, Direction::Set);
    if (ex.reportId == kReportFirmwareData) {
      const int count = ++m_count13;
      if (Hits(count, m_faults.hangAtReport13)) m_hanging = true;
      const std::size_t flashSize = m_flash.size();
      if (DelayLocked() > m_faults.controlTimeoutMs) {
        answer.outcome = Outcome::TimedOut;  // a controller that stopped answering takes nothing
      } else if (len > kBlockHeader && flashSize > 0 && !Hits(count, m_faults.failReport13At)) {
        const std::size_t packet = len - kBlockHeader;
        for (std::size_t j = 0; j < packet; ++j) {
          m_flash[(static_cast<std::size_t>(m_flashPos) + j) % flashSize] = buf[kBlockHeader + j];
        }
        m_flashPos = static_cast<int>((static_cast<std::size_t>(m_flashPos) + packet) % flashSize);
        answer.outcome = Outcome::Ok;
        ++m_accepted13;
        // The packet that reaches the limit is still taken; the device
        // drops off the bus right after it.
        if (m_faults.unplugAfterPackets > 0 && m_accepted13 >= m_faults.unplugAfterPackets) m_gone = true;
      }
    }
  }
  answer.delayMs = answer.outcome == Outcome::TimedOut ? m_faults.controlTimeoutMs : DelayLocked();
  if (scripted) answer = Answer{*scripted, 0};
  ex.outcome = answer.outcome;
  m_record.push_back(std::move(ex));
  return answer;
}

void ControllerModel::Unplug() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_gone = true;
}

bool ControllerModel::IsGone() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_gone;
}

std::vector<Exchange> ControllerModel::Record() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_record;
}

std::vector<std::uint8_t> ControllerModel::Flash() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_flash;
}

int ControllerModel::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_openCount;
}

}  // namespace emu
