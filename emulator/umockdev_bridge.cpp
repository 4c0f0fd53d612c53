#include "emulator/umockdev_bridge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-object.h>
#include <glib.h>
#include <glob.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/hid.h"

namespace emu {

namespace {

constexpr std::uint16_t kBusUsb = 0x0003;
constexpr std::uint32_t kHidrawMajor = 246;

std::string Printf(const char* format, ...) G_GNUC_PRINTF(1, 2);
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gchar* text = g_strdup_vprintf(format, args);
  va_end(args);
  std::string result(text);
  g_free(text);
  return result;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += Printf("%02X", b);
  return out;
}

// A value as a line of umockdev's record format holds it: umockdev reads
// the backslash escapes of C strings there (\\, \NNN), and takes nothing
// but ASCII text, so every other byte and the backslash are written in
// octal. The attribute file then holds exactly `text`'s bytes.
std::string RecordValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\')
      out += Printf("\\%03o", byte);
    else
      out += c;
  }
  return out;
}

// "BUS-P[.P]...": true with the bus when `port` reads so.
bool ParsePort(const std::string& port, int& bus) {
  auto number = [](const std::string& text, int most, int& value) {
    if (text.empty() || text.size() > 3 || text[0] == '0') return false;
    for (char c : text)
      if (c < '0' || c > '9') return false;
    value = std::stoi(text);
    return value >= 1 && value <= most;
  };
  const std::size_t dash = port.find('-');
  if (dash == std::string::npos || !number(port.substr(0, dash), 127, bus)) return false;
  int hops = 0;
  std::size_t at = dash + 1;
  for (;;) {
    const std::size_t dot = std::min(port.find('.', at), port.size());
    int hop = 0;
    if (!number(port.substr(at, dot - at), 255, hop) || ++hops > 7) return false;
    if (dot == port.size()) return true;
    at = dot + 1;
  }
}

// The uevents a program's udev monitor gets. umockdev's own sender looks the
// device up with the calling process's libudev, which in a launcher
// without the preload sees the real /sys, not the testbed; so the bridge
// sends the message itself, in the format libudev's monitor reads
// (libudev's netlink header, then NUL-separated properties) to every
// listener socket the preload made in the testbed (event0, event1, ...).
struct UeventHeader {
  char prefix[8];       // "libudev"
  std::uint32_t magic;  // 0xfeedcafe, network order
  std::uint32_t headerSize;
  std::uint32_t propertiesOffset;
  std::uint32_t propertiesLength;
  std::uint32_t subsystemHash;  // network order; a monitor's socket filter matches it
  std::uint32_t devtypeHash;
  std::uint32_t tagBloomHigh;
  std::uint32_t tagBloomLow;
};

// libudev's string hash (MurmurHash2), as its socket filter computes it.
std::uint32_t StringHash32(const std::string& text) {
  const std::uint32_t m = 0x5bd1e995;
  std::uint32_t h = static_cast<std::uint32_t>(text.size());
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = text.size();
  while (len >= 4) {
    std::uint32_t k;
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

void SendUevent(const std::string& root, const std::vector<std::string>& properties,
                const std::string& subsystem, const std::string& devtype) {
  std::string body;
  for (const std::string& p : properties) body.append(p).push_back('\0');
  UeventHeader header{};
  std::memcpy(header.prefix, "libudev", 8);
  header.magic = htonl(0xfeedcafe);
  header.headerSize = sizeof header;
  header.propertiesOffset = sizeof header;
  header.propertiesLength = static_cast<std::uint32_t>(body.size());
  header.subsystemHash = htonl(StringHash32(subsystem));
  if (!devtype.empty()) header.devtypeHash = htonl(StringHash32(devtype));
  iovec iov[2] = {{&header, sizeof header}, {body.data(), body.size()}};

  glob_t found{};
  const std::string pattern = root + "/event[0-9]*";
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (std::strlen(found.gl_pathv[i]) >= sizeof address.sun_path) continue;
      std::strcpy(address.sun_path, found.gl_pathv[i]);
      const int fd = ::socket(AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      msghdr message{};
      message.msg_name = &address;
      message.msg_namelen = sizeof address;
      message.msg_iov = iov;
      message.msg_iovlen = 2;
      // A listener that has gone (its program closed the monitor) refuses
      // the connection; the others still get the event.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        ::sendmsg(fd, &message, 0);
      ::close(fd);
    }
  }
  ::globfree(&found);
}

}  // namespace

struct UmockdevBridge::Node {
  HidInterfaceSetup setup;
  std::uint16_t vendorId = 0, productId = 0, version = 0;
  std::string name, phys, uniq;
  std::vector<std::uint8_t> descriptor;
  // Syspaths of the chain, parent first: usb_device, usb_interface, hid, hidraw.
  std::string chain[4];
  std::string devnode;
  int device = 0;    // index of the first interface of its USB device
  int bus = 0;       // the USB bus of its USB device
  std::string port;  // the USB device's port path, "1-1.2"
  std::atomic<bool> unplugged{false};
  bool removed = false;  // out of sysfs; owner's thread only
  std::atomic<int> foreignRequests{0};
  std::atomic<int> ioctls{0};
  UMockdevIoctlBase* handler = nullptr;
  // The end of a firmware write (see UmockdevBridge::WriteEnded).
  int packetsPerWrite = 0;  // the flash in whole packets
  std::atomic<int> firmwarePackets{0};
  std::atomic<bool> writeEnded{false};
  std::atomic<std::int64_t> writeEndedAtNs{0};

  // The node's own worker thread: it answers the
  // ioctls that the testbed's thread queues, so that every emulated device
  // is answered in parallel, as real devices on their own USB ports are.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<UMockdevIoctlClient*> queue;  // a reference held on each
  bool stopping = false;
  std::thread worker;

  bool Gone() const { return unplugged.load() || (setup.model && setup.model->IsGone()); }
};

}  // namespace emu

// ---------------------------------------------------------------------------
// The ioctl handler: a UMockdevIoctlBase subclass answering one hidraw node.
// umockdev calls it on the testbed's worker thread, which every node
// shares, so it only queues the request for the node's own worker thread:
// reaching the caller's buffer is a round trip to the client process, and
// on one shared thread 48 controllers written at once would wait for each
// other's round trips. umockdev_ioctl_client_complete is thread-safe; a
// client's stream is used by one thread at a time (the testbed's reads the
// next request only once the previous one is completed).

namespace {

using NodePtr = std::shared_ptr<emu::UmockdevBridge::Node>;

struct FwHidrawHandler {
  UMockdevIoctlBase parent;
  NodePtr* node;  // owned; freed in finalize
};
struct FwHidrawHandlerClass {
  UMockdevIoctlBaseClass parent_class;
};

GType fw_hidraw_handler_get_type();
G_DEFINE_TYPE(FwHidrawHandler, fw_hidraw_handler, UMOCKDEV_TYPE_IOCTL_BASE)

// Completes the client's ioctl now or after `delayMs`, on the node's worker.
// A device answers one control transfer at a time, so a delayed answer
// holds the node's later requests back, as it would on the bus. A bridge
// that is being torn down answers nothing more.
void Complete(emu::UmockdevBridge::Node& node, UMockdevIoctlClient* client, glong result, gint error,
              unsigned delayMs) {
  if (delayMs > 0) {
    std::unique_lock lock(node.mutex);
    if (node.wake.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return node.stopping; })) return;
  }
  umockdev_ioctl_client_complete(client, result, error);
}

// The caller's buffer of `len` bytes, or nullptr (the ioctl is then answered EFAULT).
UMockdevIoctlData* Resolve(UMockdevIoctlClient* client, gsize len) {
  if (len == 0) return nullptr;
  GError* error = nullptr;
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &error);
  if (error) {
    g_warning("fwemu: cannot reach the caller's ioctl buffer: %s", error->message);
    g_error_free(error);
    return nullptr;
  }
  return data;
}

gint ErrnoOf(emu::Outcome outcome) {
  switch (outcome) {
    case emu::Outcome::Ok:
      return 0;
    case emu::Outcome::Refused:
      return EPIPE;  // what hid-core gives when the device stalls a control transfer
    case emu::Outcome::Gone:
      return ENODEV;
    case emu::Outcome::TimedOut:
      return ETIMEDOUT;
  }
  return EIO;
}

// HIDIOCGRAWNAME and friends: a zero-terminated string cut to the buffer,
// the count of bytes copied as the result.
void AnswerString(UMockdevIoctlClient* client, const std::string& text, gsize len) {
  UMockdevIoctlData* data = Resolve(client, len);
  if (!data) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const gsize n = std::min<gsize>(text.size() + 1, len);
  std::memcpy(data->data, text.c_str(), n);
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
}

// The answer to one ioctl, on the node's worker.
void AnswerIoctl(emu::UmockdevBridge::Node& node, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  const gsize size = _IOC_SIZE(request);

  if (_IOC_TYPE(request) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return;
  }
  const unsigned nr = _IOC_NR(request);
  const bool feature = nr == 0x06 || nr == 0x07;
  // hidraw answers every ioctl of a disconnected device with ENODEV. A
  // controller's feature reports still go to its model, which answers Gone
  // and keeps them in its record of what the host tried.
  if (node.Gone() && !(feature && node.setup.model)) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }

  switch (nr) {
    case _IOC_NR(HIDIOCGRAWINFO): {
      UMockdevIoctlData* data = Resolve(client, sizeof(hidraw_devinfo));
      if (!data) break;
      hidraw_devinfo info{};
      info.bustype = 0x0003;  // BUS_USB
      info.vendor = static_cast<__s16>(node.vendorId);
      info.product = static_cast<__s16>(node.productId);
      std::memcpy(data->data, &info, sizeof info);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case _IOC_NR(HIDIOCGRDESCSIZE): {
      UMockdevIoctlData* data = Resolve(client, sizeof(int));
      if (!data) break;
      const int descSize = static_cast<int>(node.descriptor.size());
      std::memcpy(data->data, &descSize, sizeof descSize);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case _IOC_NR(HIDIOCGRDESC): {
      UMockdevIoctlData* data = Resolve(client, sizeof(hidraw_report_descriptor));
      if (!data) break;
      __u32 wanted = 0;
      std::memcpy(&wanted, data->data, sizeof wanted);
      if (wanted > HID_MAX_DESCRIPTOR_SIZE - 1) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
      }
      const gsize n = std::min<gsize>(wanted, node.descriptor.size());
      std::memcpy(data->data + offsetof(hidraw_report_descriptor, value), node.descriptor.data(), n);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case 0x04:  // HIDIOCGRAWNAME(len)
      AnswerString(client, node.name, size);
      return;
    case 0x05:  // HIDIOCGRAWPHYS(len)
      AnswerString(client, node.phys, size);
      return;
    case 0x08:  // HIDIOCGRAWUNIQ(len)
      AnswerString(client, node.uniq, size);
      return;
    case 0x06:    // HIDIOCSFEATURE(len)
    case 0x07: {  // HIDIOCGFEATURE(len)
      const bool isGet = nr == 0x07;
      if (!node.setup.model) {
        // A device whose descriptor declares no feature report stalls the
        // request, which hidraw reports as EPIPE.
        node.foreignRequests.fetch_add(1);
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return;
      }
      UMockdevIoctlData* data = Resolve(client, size);
      if (!data) break;
      const emu::Answer answer = isGet ? node.setup.model->GetFeature(data->data, size)
                                       : node.setup.model->SetFeature(data->data, size);
      glong result = static_cast<glong>(size);
      if (answer.outcome == emu::Outcome::Ok && isGet && node.setup.shortGetReply > 0 &&
          node.setup.shortGetReply < size)
        result = static_cast<glong>(node.setup.shortGetReply);
      if (answer.outcome != emu::Outcome::Ok) result = -1;
      if (!isGet && size > 0 && data->data[0] == 13) {
        // The write has ended with its last packet, or with one the
        // controller did not take (the host stops there).
        const int sent = node.firmwarePackets.fetch_add(1) + 1;
        if (answer.outcome != emu::Outcome::Ok ||
            (node.packetsPerWrite > 0 && sent % node.packetsPerWrite == 0)) {
          node.writeEndedAtNs.store(
              std::chrono::steady_clock::now().time_since_epoch().count() +
              std::chrono::nanoseconds(std::chrono::milliseconds(answer.delayMs)).count());
          node.writeEnded.store(true);
        }
      }
      Complete(node, client, result, ErrnoOf(answer.outcome), answer.delayMs);
      return;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
  umockdev_ioctl_client_complete(client, -1, EFAULT);
}

void WorkerLoop(emu::UmockdevBridge::Node* node) {
  for (;;) {
    UMockdevIoctlClient* client = nullptr;
    {
      std::unique_lock lock(node->mutex);
      node->wake.wait(lock, [&] { return node->stopping || !node->queue.empty(); });
      if (node->stopping) return;
      client = node->queue.front();
      node->queue.pop_front();
    }
    AnswerIoctl(*node, client);
    g_object_unref(client);
  }
}

// Ends the node's worker; the requests still queued are never answered
// (their clients are going too).
void StopWorker(emu::UmockdevBridge::Node& node) {
  {
    std::lock_guard lock(node.mutex);
    node.stopping = true;
  }
  node.wake.notify_all();
  if (node.worker.joinable()) node.worker.join();
  for (UMockdevIoctlClient* client : node.queue) g_object_unref(client);
  node.queue.clear();
}

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  emu::UmockdevBridge::Node& node = **reinterpret_cast<FwHidrawHandler*>(base)->node;
  node.ioctls.fetch_add(1);
  {
    std::lock_guard lock(node.mutex);
    node.queue.push_back(UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
  }
  node.wake.notify_one();
  return TRUE;
}

void ClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient*) {
  emu::UmockdevBridge::Node& node = **reinterpret_cast<FwHidrawHandler*>(base)->node;
  // The model counts opens; one that it would refuse still connects here
  // (umockdev cannot fail an open), and its ioctls then answer ENODEV.
  if (node.setup.model) node.setup.model->Open();
}

void ClientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient*) {
  emu::UmockdevBridge::Node& node = **reinterpret_cast<FwHidrawHandler*>(base)->node;
  if (node.setup.model) node.setup.model->Close();
}

void fw_hidraw_handler_finalize(GObject* object) {
  auto* self = reinterpret_cast<FwHidrawHandler*>(object);
  delete self->node;
  self->node = nullptr;
  G_OBJECT_CLASS(fw_hidraw_handler_parent_class)->finalize(object);
}

void fw_hidraw_handler_class_init(FwHidrawHandlerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fw_hidraw_handler_finalize;
  auto* base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
  base->handle_ioctl = HandleIoctl;
  base->client_connected = ClientConnected;
  base->client_vanished = ClientVanished;
}

void fw_hidraw_handler_init(FwHidrawHandler* self) { self->node = nullptr; }

UMockdevTestbed* Testbed(void* p) { return static_cast<UMockdevTestbed*>(p); }

}  // namespace

namespace emu {

std::unique_ptr<UmockdevBridge> UmockdevBridge::Create(std::string& error) {
  std::unique_ptr<UmockdevBridge> bridge(new UmockdevBridge());
  UMockdevTestbed* testbed = umockdev_testbed_new();
  if (!testbed) {
    error = "umockdev could not make a testbed";
    return nullptr;
  }
  bridge->m_testbed = testbed;
  // Device locks of the programs under this testbed (platform/linux's
  // lock finds the folder from the testbed itself), kept inside it so they
  // go with it. Sticky and open to all, as the system's shared lock folder
  // is: programs of any user under the testbed make their locks there, and
  // none can remove another's.
  bridge->m_lockDir = bridge->RootDir() + "/" + platform::kTestbedLockFolder;
  if (::mkdir(bridge->m_lockDir.c_str(), 0700) != 0 || ::chmod(bridge->m_lockDir.c_str(), 01777) != 0) {
    error = Printf("cannot make %s: %s", bridge->m_lockDir.c_str(), g_strerror(errno));
    return nullptr;
  }
  return bridge;
}

UmockdevBridge::~UmockdevBridge() {
  UMockdevTestbed* testbed = Testbed(m_testbed);
  for (auto& node : m_nodes) StopWorker(*node);
  for (auto& node : m_nodes) {
    if (node->handler) {
      umockdev_testbed_detach_ioctl(testbed, node->devnode.c_str(), nullptr);
      g_object_unref(node->handler);
      node->handler = nullptr;
    }
  }
  if (testbed) g_object_unref(testbed);
}

std::string UmockdevBridge::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(Testbed(m_testbed));
  std::string result(root ? root : "");
  g_free(root);
  return result;
}

int UmockdevBridge::Add(const HidInterfaceSetup& setup, std::string& error) {
  const int index = Count();
  const Node* first = nullptr;  // the first interface of the USB device it joins
  if (setup.sameDeviceAs >= 0) {
    if (setup.sameDeviceAs >= index || m_nodes[setup.sameDeviceAs]->removed) {
      error = Printf("no USB device at interface %d to add an interface to", setup.sameDeviceAs);
      return -1;
    }
    first = m_nodes[m_nodes[setup.sameDeviceAs]->device].get();
    for (auto& n : m_nodes) {
      if (n->device == first->device && n->setup.interfaceNumber == setup.interfaceNumber) {
        error = Printf("USB device of interface %d has an interface %d already", setup.sameDeviceAs,
                       setup.interfaceNumber);
        return -1;
      }
    }
  }
  if (setup.interfaceNumber < 0 || setup.interfaceNumber > 255) {
    error = "interface number out of range (0 to 255)";
    return -1;
  }
  auto placeTaken = [&](int place) {
    for (auto& n : m_nodes)
      if (!n->removed && n->setup.order == place) return true;
    return false;
  };
  int order = first ? first->setup.order : setup.order;
  if (order < 0 && setup.port > 0) {
    // A board plugged into a port takes that port's place in the order
    // while it is free, so a fixture lists its slots in their order.
    order = setup.port - 1;
    while (placeTaken(order)) ++order;
  } else if (order < 0) {
    order = 0;
    for (auto& n : m_nodes) order = std::max(order, n->setup.order + 1);
  }
  if (order > 239) {
    error = "interface order out of range (0 to 239)";
    return -1;
  }
  if (!first && placeTaken(order)) {
    error = Printf("two interfaces at place %d of the system's order", order);
    return -1;
  }
  for (char c : setup.serial) {
    // The serial goes into a line of umockdev's record format.
    if (c == '\n' || c == '\r' || c == '\0') {
      error = "a serial number cannot hold a line break";
      return -1;
    }
  }

  // The port path: "BUS-P[.P]...", as the kernel names a USB device. A
  // path holds one USB device at a time; boards plugged in one after the
  // other at one path share it.
  auto taken = [&](const std::string& path) {
    return std::any_of(m_nodes.begin(), m_nodes.end(),
                       [&](auto& n) { return !n->removed && n->port == path; });
  };
  int bus = first ? first->bus : setup.port > 0 ? setup.port : index + 1;
  std::string port;
  if (first) {
    port = first->port;
  } else if (!setup.portPath.empty()) {
    // The bus is the path's.
    if (!ParsePort(setup.portPath, bus)) {
      error = "a USB port is BUS-PORT[.PORT]... (bus 1 to 127, ports 1 to 255, at most 7 hops): " +
              setup.portPath;
      return -1;
    }
    port = setup.portPath;
  } else {
    // A default port steps aside for one given to an earlier device.
    while (setup.port == 0 && bus < 127 && (PortTaken(bus) || taken(Printf("%d-1", bus)))) ++bus;
    if (PortTaken(bus)) {
      error = Printf("USB port %d has a device plugged in already", bus);
      return -1;
    }
    port = Printf("%d-1", bus);
  }
  if (!first && taken(port)) {
    error = "two USB devices at port " + port;
    return -1;
  }

  auto node = std::make_shared<Node>();
  node->setup = setup;
  node->setup.order = order;
  node->device = first ? first->device : index;
  if (setup.model) {
    const ControllerConfig& config = setup.model->Config();
    node->vendorId = config.vendorId;
    node->productId = config.productId;
    node->version = config.version;
    const ModelSizes sizes = ModelOf(config.productId);
    node->descriptor = ControllerReportDescriptor(sizes.packetSize);
    const int flash = config.firmwareSize > 0 ? config.firmwareSize : sizes.firmwareSize;
    node->packetsPerWrite = sizes.packetSize > 0 ? flash / sizes.packetSize : 0;
  } else {
    node->vendorId = setup.vendorId;
    node->productId = setup.productId;
    node->version = setup.version;
    node->descriptor = ForeignReportDescriptor();
  }
  if (!setup.descriptor.empty()) node->descriptor = setup.descriptor;
  const std::string product =
      !setup.name.empty() ? setup.name : (setup.model ? "Emulated touch controller" : "Emulated HID device");
  node->name = Printf("fwemu %s", product.c_str());
  // usbhid gives a HID device its USB device's serial as the unique ID.
  const std::string serial = first                   ? first->uniq
                             : !setup.serial.empty() ? setup.serial
                                                     : Printf("FWEMU%04d", index);
  node->uniq = serial;

  // A PCI slot per place in the order, two hex digits like the kernel
  // writes them, so libudev's syspath order is the order asked for; one
  // USB bus per USB device, numbered by the index of its first interface,
  // keeps every syspath unique. The interfaces of one USB device follow
  // each other by interface number, as on a real bus.
  node->bus = bus;
  node->port = port;
  const int instance = index + 1;
  const std::string pci = Printf("/sys/devices/pci0000:00/0000:00:%02x.0", 0x10 + order);
  node->chain[0] = Printf("%s/usb%d/%s", pci.c_str(), bus, port.c_str());
  node->chain[1] = Printf("%s/%s:1.%d", node->chain[0].c_str(), port.c_str(), setup.interfaceNumber);
  node->chain[2] = Printf("%s/%04X:%04X:%04X.%04X", node->chain[1].c_str(), kBusUsb, node->vendorId,
                          node->productId, instance);
  node->chain[3] = Printf("%s/hidraw/hidraw%d", node->chain[2].c_str(), index);
  node->devnode = Printf("/dev/fwemu/hidraw%d", index);
  node->phys = Printf("usb-0000:00:%02x.0-1/input%d", 0x10 + order, setup.interfaceNumber);

  const std::string records[4] = {
      Printf("P: %s\n"
             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
             "E: PRODUCT=%x/%x/%x\nE: TYPE=0/0/0\nE: BUSNUM=%03d\nE: DEVNUM=002\n"
             "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n"
             "A: manufacturer=fwupgrade emulator\nA: product=%s\nA: serial=%s\n"
             "A: busnum=%d\nA: devnum=2\nA: speed=12\nA: bNumInterfaces= 1\n",
             node->chain[0].c_str() + 4, node->vendorId, node->productId, node->version, bus, node->vendorId,
             node->productId, node->version, product.c_str(), RecordValue(serial).c_str(), bus),
      Printf("P: %s\n"
             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
             "E: INTERFACE=3/0/0\nE: PRODUCT=%x/%x/%x\n"
             "A: bInterfaceNumber=%02x\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00\n"
             "A: bInterfaceProtocol=00\nA: bAlternateSetting= 0\nA: bNumEndpoints=01\n",
             node->chain[1].c_str() + 4, node->vendorId, node->productId, node->version,
             setup.interfaceNumber),
      Printf("P: %s\n"
             "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
             "E: HID_ID=%04X:%08X:%08X\nE: HID_NAME=%s\nE: HID_PHYS=%s\nE: HID_UNIQ=%s\n"
             "E: MODALIAS=hid:b%04Xg0001v%08Xp%08X\n"
             "H: report_descriptor=%s\n",
             node->chain[2].c_str() + 4, kBusUsb, node->vendorId, node->productId, node->name.c_str(),
             node->phys.c_str(), RecordValue(node->uniq).c_str(), kBusUsb, node->vendorId, node->productId,
             Hex(node->descriptor).c_str()),
      Printf("P: %s\nN: %s\n"
             "E: SUBSYSTEM=hidraw\nE: DEVNAME=%s\nE: MAJOR=%u\nE: MINOR=%d\n"
             "A: dev=%u:%d\nL: device=../../../%04X:%04X:%04X.%04X\n",
             node->chain[3].c_str() + 4, node->devnode.c_str() + 5, node->devnode.c_str(), kHidrawMajor,
             index, kHidrawMajor, index, kBusUsb, node->vendorId, node->productId, instance),
  };
  UMockdevTestbed* testbed = Testbed(m_testbed);
  for (const std::string& record : records) {
    if (first && &record == &records[0]) continue;  // the USB device is there already
    GError* gerror = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &gerror)) {
      error = Printf("umockdev refused a device: %s", gerror ? gerror->message : "unknown error");
      if (gerror) g_error_free(gerror);
      return -1;
    }
  }

  if (first) {
    int interfaces = 0;
    for (auto& n : m_nodes) interfaces += n->device == first->device ? 1 : 0;
    const std::string count = Printf("%2d", interfaces + 1);
    umockdev_testbed_set_attribute(testbed, first->chain[0].c_str(), "bNumInterfaces", count.c_str());
  }

  if (setup.refuseOpen) {
    // A node that is listed but cannot be opened. umockdev cannot fail an
    // open(), so the node is swapped for something open(O_RDWR) refuses.
    // For an ordinary user that is a file of mode 000: EACCES, what a node
    // without a udev rule for the user gives. Root passes every permission
    // check and would open that file, so for root it is a directory
    // (EISDIR). Since the name still exists in the testbed the open never
    // reaches the real /dev.
    const std::string path = RootDir() + node->devnode;
    int made = -1;
    if (::unlink(path.c_str()) == 0) {
      if (::geteuid() == 0) {
        made = ::mkdir(path.c_str(), 0);
      } else {
        made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        if (made >= 0) made = ::close(made);
      }
    }
    if (made != 0) {
      error = Printf("cannot make %s unopenable: %s", path.c_str(), g_strerror(errno));
      return -1;
    }
  } else {
    auto* handler = static_cast<FwHidrawHandler*>(g_object_new(fw_hidraw_handler_get_type(), nullptr));
    handler->node = new NodePtr(node);
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node->devnode.c_str(), &handler->parent, &gerror)) {
      error = Printf("umockdev cannot emulate %s: %s", node->devnode.c_str(),
                     gerror ? gerror->message : "unknown error");
      if (gerror) g_error_free(gerror);
      g_object_unref(handler);
      return -1;
    }
    node->handler = &handler->parent;
    node->worker = std::thread(WorkerLoop, node.get());
  }
  if (m_announce) {
    // What the kernel tells udev when a device is plugged in, parent first.
    for (int i = first ? 1 : 0; i < 4; ++i) Announce(*node, i, "add");
  }
  m_nodes.push_back(std::move(node));
  return index;
}

std::string UmockdevBridge::DevicePath(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->devnode : std::string();
}

std::string UmockdevBridge::Serial(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->uniq : std::string();
}

std::string UmockdevBridge::PortPath(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->port : std::string();
}

std::string UmockdevBridge::SysPath(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->chain[3] : std::string();
}

void UmockdevBridge::RemoveDevice(int device, bool announce) {
  // Bottom-up, as the kernel removes them: each interface's hidraw, hid and
  // usb_interface, then the USB device. umockdev 0.17 also needs this order
  // to take a node of the same name again. Each remove uevent follows its
  // device's removal, as the kernel's does.
  UMockdevTestbed* testbed = Testbed(m_testbed);
  auto remove = [&](const Node& n, int level) {
    umockdev_testbed_remove_device(testbed, n.chain[level].c_str());
    if (announce) Announce(n, level, "remove");
  };
  bool any = false;
  for (auto& n : m_nodes) {
    if (n->device != device || n->removed) continue;
    any = true;
    n->removed = true;
    n->unplugged.store(true);
    if (n->setup.model) n->setup.model->Unplug();
    for (int i = 3; i >= 1; --i) remove(*n, i);
  }
  if (any) remove(*m_nodes[device], 0);
}

void UmockdevBridge::Announce(const Node& node, int level, const char* action) {
  static const char* const kSubsystem[4] = {"usb", "usb", "hid", "hidraw"};
  static const char* const kDevtype[4] = {"usb_device", "usb_interface", "", ""};
  std::vector<std::string> properties = {
      std::string("ACTION=") + action,
      "DEVPATH=" + node.chain[level].substr(4),  // without "/sys"
      std::string("SUBSYSTEM=") + kSubsystem[level],
      "SEQNUM=" + std::to_string(++m_seqnum),
  };
  if (*kDevtype[level]) properties.push_back(std::string("DEVTYPE=") + kDevtype[level]);
  if (level == 3) {
    const int minor = std::stoi(node.devnode.substr(node.devnode.rfind("hidraw") + 6));
    properties.push_back("DEVNAME=" + node.devnode);
    properties.push_back("MAJOR=" + std::to_string(kHidrawMajor));
    properties.push_back("MINOR=" + std::to_string(minor));
  }
  SendUevent(RootDir(), properties, kSubsystem[level], kDevtype[level]);
}

bool ParsePortPath(const std::string& path, int& bus) { return ParsePort(path, bus); }

bool UmockdevBridge::SlotTaken(int port, const std::string& portPath) const {
  if (portPath.empty()) return PortTaken(port);
  for (auto& n : m_nodes)
    if (!n->removed && n->port == portPath) return true;
  return false;
}

bool UmockdevBridge::PortTaken(int port) const {
  for (auto& n : m_nodes)
    if (!n->removed && n->bus == port) return true;
  return false;
}

bool UmockdevBridge::Present(int index) const {
  return index >= 0 && index < Count() && !m_nodes[index]->removed;
}

int UmockdevBridge::PresentCount() const {
  int count = 0;
  for (auto& n : m_nodes) count += n->removed ? 0 : 1;
  return count;
}

bool UmockdevBridge::WriteEnded(int index, std::chrono::steady_clock::time_point& at) const {
  if (index < 0 || index >= Count() || !m_nodes[index]->writeEnded.load()) return false;
  at = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(m_nodes[index]->writeEndedAtNs.load()));
  return true;
}

void UmockdevBridge::Unplug(int index) {
  if (index < 0 || index >= Count()) return;
  RemoveDevice(m_nodes[index]->device, m_announce);
}

void UmockdevBridge::ReapGone() {
  for (auto& node : m_nodes)
    if (!node->removed && node->Gone()) RemoveDevice(node->device, m_announce);
}

int UmockdevBridge::ForeignFeatureRequests(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->foreignRequests.load() : 0;
}

int UmockdevBridge::IoctlCount(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->ioctls.load() : 0;
}

}  // namespace emu
