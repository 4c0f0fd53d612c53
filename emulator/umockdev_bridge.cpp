#include "emulator/umockdev_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-object.h>
#include <glib.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

  bool Gone() const { return unplugged.load() || (setup.model && setup.model->IsGone()); }
};

}  // namespace emu

// ---------------------------------------------------------------------------
// The ioctl handler: a UMockdevIoctlBase subclass answering one hidraw node.
// It runs on the testbed's worker thread, shared by every node, so it never
// waits: a delayed answer is completed later by a timeout source on that
// thread's main context.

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

struct PendingCompletion {
  UMockdevIoctlClient* client;  // a reference held until the source goes
  glong result;
  gint error;
};

gboolean CompleteNow(gpointer data) {
  auto* pending = static_cast<PendingCompletion*>(data);
  umockdev_ioctl_client_complete(pending->client, pending->result, pending->error);
  return G_SOURCE_REMOVE;
}

void FreePending(gpointer data) {
  auto* pending = static_cast<PendingCompletion*>(data);
  g_object_unref(pending->client);
  delete pending;
}

// Completes the client's ioctl now or after `delayMs`. The resolved buffers
// belong to the client's current request, which stays current until it is
// completed, so the reply bytes written now reach the caller then.
void Complete(UMockdevIoctlClient* client, glong result, gint error, unsigned delayMs) {
  if (delayMs == 0) {
    umockdev_ioctl_client_complete(client, result, error);
    return;
  }
  auto* pending = new PendingCompletion{UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), result, error};
  GSource* source = g_timeout_source_new(delayMs);
  g_source_set_callback(source, CompleteNow, pending, FreePending);
  // The thread-default context is the worker's own while a handler runs.
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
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

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  emu::UmockdevBridge::Node& node = **reinterpret_cast<FwHidrawHandler*>(base)->node;
  node.ioctls.fetch_add(1);
  const gulong request = umockdev_ioctl_client_get_request(client);
  const gsize size = _IOC_SIZE(request);

  if (_IOC_TYPE(request) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  const unsigned nr = _IOC_NR(request);
  const bool feature = nr == 0x06 || nr == 0x07;
  // hidraw answers every ioctl of a disconnected device with ENODEV. A
  // controller's feature reports still go to its model, which answers Gone
  // and keeps them in its record of what the host tried.
  if (node.Gone() && !(feature && node.setup.model)) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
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
      return TRUE;
    }
    case _IOC_NR(HIDIOCGRDESCSIZE): {
      UMockdevIoctlData* data = Resolve(client, sizeof(int));
      if (!data) break;
      const int descSize = static_cast<int>(node.descriptor.size());
      std::memcpy(data->data, &descSize, sizeof descSize);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case _IOC_NR(HIDIOCGRDESC): {
      UMockdevIoctlData* data = Resolve(client, sizeof(hidraw_report_descriptor));
      if (!data) break;
      __u32 wanted = 0;
      std::memcpy(&wanted, data->data, sizeof wanted);
      if (wanted > HID_MAX_DESCRIPTOR_SIZE - 1) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      const gsize n = std::min<gsize>(wanted, node.descriptor.size());
      std::memcpy(data->data + offsetof(hidraw_report_descriptor, value), node.descriptor.data(), n);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case 0x04:  // HIDIOCGRAWNAME(len)
      AnswerString(client, node.name, size);
      return TRUE;
    case 0x05:  // HIDIOCGRAWPHYS(len)
      AnswerString(client, node.phys, size);
      return TRUE;
    case 0x08:  // HIDIOCGRAWUNIQ(len)
      AnswerString(client, node.uniq, size);
      return TRUE;
    case 0x06:    // HIDIOCSFEATURE(len)
    case 0x07: {  // HIDIOCGFEATURE(len)
      const bool isGet = nr == 0x07;
      if (!node.setup.model) {
        // A device whose descriptor declares no feature report stalls the
        // request, which hidraw reports as EPIPE.
        node.foreignRequests.fetch_add(1);
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return TRUE;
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
      Complete(client, result, ErrnoOf(answer.outcome), answer.delayMs);
      return TRUE;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
  umockdev_ioctl_client_complete(client, -1, EFAULT);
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
  // LockDevice reads the variable), kept inside the testbed so they go with it.
  bridge->m_lockDir = bridge->RootDir() + "/locks";
  if (::mkdir(bridge->m_lockDir.c_str(), 0755) != 0) {
    error = Printf("cannot make %s: %s", bridge->m_lockDir.c_str(), g_strerror(errno));
    return nullptr;
  }
  const char* old = g_getenv("FWUPGRADE_LOCK_DIR");
  bridge->m_hadLockDir = old != nullptr;
  bridge->m_oldLockDir = old ? old : "";
  g_setenv("FWUPGRADE_LOCK_DIR", bridge->m_lockDir.c_str(), TRUE);
  return bridge;
}

UmockdevBridge::~UmockdevBridge() {
  UMockdevTestbed* testbed = Testbed(m_testbed);
  for (auto& node : m_nodes) {
    if (node->handler) {
      umockdev_testbed_detach_ioctl(testbed, node->devnode.c_str(), nullptr);
      g_object_unref(node->handler);
      node->handler = nullptr;
    }
  }
  if (testbed) g_object_unref(testbed);
  if (!m_lockDir.empty()) {
    const char* current = g_getenv("FWUPGRADE_LOCK_DIR");
    // A later bridge may have taken the variable over; it restores its own.
    if (current && m_lockDir == current) {
      if (m_hadLockDir)
        g_setenv("FWUPGRADE_LOCK_DIR", m_oldLockDir.c_str(), TRUE);
      else
        g_unsetenv("FWUPGRADE_LOCK_DIR");
    }
  }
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
  int order = first ? first->setup.order : setup.order;
  if (order < 0) {
    order = 0;
    for (auto& n : m_nodes) order = std::max(order, n->setup.order + 1);
  }
  if (order > 239) {
    error = "interface order out of range (0 to 239)";
    return -1;
  }
  for (auto& n : m_nodes) {
    if (!first && n->setup.order == order) {
      error = Printf("two interfaces at place %d of the system's order", order);
      return -1;
    }
  }
  for (char c : setup.serial) {
    // The serial goes into a line of umockdev's record format.
    if (c == '\n' || c == '\r' || c == '\0') {
      error = "a serial number cannot hold a line break";
      return -1;
    }
  }

  // The port path: "BUS-P[.P]...", as the kernel names a USB device.
  auto taken = [&](const std::string& port) {
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](auto& n) { return n->port == port; });
  };
  int bus = first ? first->bus : index + 1;
  // A default port steps aside for one given to an earlier device.
  while (!first && setup.port.empty() && bus < 127 && taken(Printf("%d-1", bus))) ++bus;
  std::string port = first ? first->port : setup.port.empty() ? Printf("%d-1", bus) : setup.port;
  if (!first && !setup.port.empty() && !ParsePort(setup.port, bus)) {
    error = "a USB port is BUS-PORT[.PORT]... (bus 1 to 127, ports 1 to 255, at most 7 hops): " + setup.port;
    return -1;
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
    node->descriptor = ControllerReportDescriptor(ModelOf(config.productId).packetSize);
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
             node->productId, node->version, product.c_str(), serial.c_str(), bus),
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
             node->phys.c_str(), node->uniq.c_str(), kBusUsb, node->vendorId, node->productId,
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

std::string UmockdevBridge::Port(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->port : std::string();
}

std::string UmockdevBridge::SysPath(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->chain[3] : std::string();
}

void UmockdevBridge::RemoveDevice(int device) {
  // Bottom-up, as the kernel removes them: each interface's hidraw, hid and
  // usb_interface, then the USB device. umockdev 0.17 also needs this order
  // to take a node of the same name again.
  UMockdevTestbed* testbed = Testbed(m_testbed);
  bool any = false;
  for (auto& n : m_nodes) {
    if (n->device != device || n->removed) continue;
    any = true;
    n->removed = true;
    n->unplugged.store(true);
    if (n->setup.model) n->setup.model->Unplug();
    for (int i = 3; i >= 1; --i) umockdev_testbed_remove_device(testbed, n->chain[i].c_str());
  }
  if (any) umockdev_testbed_remove_device(testbed, m_nodes[device]->chain[0].c_str());
}

void UmockdevBridge::Unplug(int index) {
  if (index < 0 || index >= Count()) return;
  RemoveDevice(m_nodes[index]->device);
}

void UmockdevBridge::ReapGone() {
  for (auto& node : m_nodes)
    if (!node->removed && node->Gone()) RemoveDevice(node->device);
}

int UmockdevBridge::ForeignFeatureRequests(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->foreignRequests.load() : 0;
}

int UmockdevBridge::IoctlCount(int index) const {
  return index >= 0 && index < Count() ? m_nodes[index]->ioctls.load() : 0;
}

}  // namespace emu
