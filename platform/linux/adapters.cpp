#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/wireless.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace platform {
namespace {

// One interface as getifaddrs describes it over its several entries.
struct Interface {
  std::string name;
  bool loopback = false;
  bool has_link = false;  // an AF_PACKET entry was seen
  unsigned short hardware_type = 0;
  int index = 0;
  bool has_ipv4 = false;
  in_addr address{};
  in_addr mask{};
};

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

// The wireless extensions answer SIOCGIWNAME only for wireless devices. The call goes
// through a socket, so it asks the network namespace of the calling thread.
bool AnswersWirelessQuery(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  iwreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const bool wireless = ::ioctl(probe, SIOCGIWNAME, &request) == 0;
  ::close(probe);
  return wireless;
}

// Kernels without the wireless extensions still mark wireless devices in sysfs. sysfs
// shows the namespace it was mounted in, which need not be this thread's, so its entry
// counts only when it names the same interface index.
bool MarkedWirelessInSysfs(const std::string& name, int index) {
  const std::filesystem::path base = std::filesystem::path("/sys/class/net") / name;
  std::error_code error;
  if (!std::filesystem::exists(base / "wireless", error) &&
      !std::filesystem::exists(base / "phy80211", error)) {
    return false;
  }
  std::ifstream index_file(base / "ifindex");
  int sysfs_index = -1;
  if (!(index_file >> sysfs_index)) return false;
  return sysfs_index == index;
}

Interface* Find(std::vector<Interface>& list, const std::string& name) {
  for (auto& item : list) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<AdapterRecord>> ListAdapters() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;

  // getifaddrs lists every interface's link entry first (in index order), then the IPv4
  // entries, then IPv6; the order of first appearance is the system's order.
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string name = entry->ifa_name;
    // An address with a label ("eth0:1") belongs to its interface.
    if (const auto colon = name.find(':'); colon != std::string::npos) {
      if (Find(interfaces, name.substr(0, colon)) != nullptr) name.resize(colon);
    }
    Interface* item = Find(interfaces, name);
    if (item == nullptr) {
      interfaces.push_back(Interface{});
      item = &interfaces.back();
      item->name = name;
    }
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) item->loopback = true;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET && !item->has_link) {
      sockaddr_ll link{};
      std::memcpy(&link, entry->ifa_addr, sizeof link);
      item->has_link = true;
      item->hardware_type = link.sll_hatype;
      item->index = link.sll_ifindex;
    } else if (entry->ifa_addr->sa_family == AF_INET && !item->has_ipv4) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      item->has_ipv4 = true;
      item->address = address.sin_addr;
      if (entry->ifa_netmask != nullptr) {
        sockaddr_in mask{};
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        item->mask = mask.sin_addr;
      }
    }
  }
  ::freeifaddrs(head);

  std::vector<AdapterRecord> records;
  records.reserve(interfaces.size());
  for (const auto& item : interfaces) {
    AdapterRecord record;
    record.description = item.name;
    record.address = item.has_ipv4 ? Dotted(item.address) : "0.0.0.0";
    record.mask = item.has_ipv4 ? Dotted(item.mask) : "0.0.0.0";
    if (item.loopback || item.hardware_type == ARPHRD_LOOPBACK) {
      record.type = kAdapterTypeLoopback;
    } else if (item.has_link && item.hardware_type == ARPHRD_ETHER) {
      record.type = kAdapterTypeEthernet;
      // Wi-Fi devices present themselves as Ethernet too; the scan above tells them apart
      // by the word in the description, as it does with the Windows enumeration.
      if (AnswersWirelessQuery(item.name) || MarkedWirelessInSysfs(item.name, item.index)) {
        record.description = item.name + " (wireless)";
      }
    } else {
      record.type = kAdapterTypeOther;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace platform
