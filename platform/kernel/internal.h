// State shared by the kernel's source files.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/machine.h"
#include "platform/kernel/kernel.h"

namespace kern::detail {

// A device object together with its bookkeeping. State finds the block by the address of a
// DEVICE_OBJECT.
struct DeviceBlock {
  DEVICE_OBJECT object{};
  std::wstring name;
  int refs = 0;
  // Marks a device whose memory is to go once refs drops to zero; until then the block stays valid
  // for those who hold it.
  bool deleted = false;
  DEVICE_OBJECT* lower = nullptr;  // the device this one is attached to
  int boardIndex = -1;             // physical device objects of the bus driver
  std::vector<unsigned char> extension;
  POWER_STATE power{};
};

struct Interrupt {
  PKSERVICE_ROUTINE routine;
  void* context;
  ULONG vector;
  KIRQL irql;
  KIRQL syncIrql;
  std::mutex lock;
  bool connected = true;
};

struct IoMapping {
  std::uint64_t physical;
  std::size_t bytes;
  MEMORY_CACHING_TYPE cache;
};

// A single instance, reached through S(), holds everything the kernel functions share. Interrupt
// and DPC delivery have mutexes of their own, apart from the general one.
struct State {
  // Recursive, so that a thread already holding it can still record a violation.
  std::recursive_mutex mutex;
  std::vector<std::string> violations;
  std::string debug;
  struct PoolEntry {
    ULONG tag;
    std::size_t bytes;
  };
  std::map<void*, PoolEntry> pool;
  // The next skip calls pass, and the count calls after them fail.
  struct Rule {
    int skip = 0;
    int count = 0;
  };
  std::map<Fail, Rule> failures;
  // Pairs of lock addresses: the one held, then the one taken while holding it.
  std::set<std::pair<std::uintptr_t, std::uintptr_t>> lockOrder;
  std::map<DEVICE_OBJECT*, DeviceBlock*> devices;
  std::map<std::wstring, std::wstring> links;  // lower-case link -> device name
  // Counts references to the proxy; the shared pointer keeps the object behind it alive.
  struct ObEntry {
    std::shared_ptr<plat::HandleObject> object;
    int refs;
  };
  std::map<KEVENT*, ObEntry> events;  // referenced user events, by their proxy
  // References to all devices together, changed along with each block's own refs.
  std::size_t deviceRefs = 0;
  // A multimap, so one address can have several entries.
  std::multimap<std::uintptr_t, IoMapping> ioMappings;         // kernel address -> range
  std::map<std::uintptr_t, std::pair<std::uint64_t, std::size_t>> commonBuffers;  // address -> pa, bytes
  std::multimap<std::uintptr_t, MDL*> userMappings;
  std::map<std::uint64_t, MEMORY_CACHING_TYPE> lastCache;
  std::size_t lockedPages = 0;
  std::size_t mdls = 0;
  std::size_t irps = 0;
  std::size_t adapters = 0;
  bool hideAddress = false;
  board::Machine* machine = nullptr;
  System* system = nullptr;
  DRIVER_OBJECT* busDriver = nullptr;

  // Interrupt and DPC delivery.
  std::mutex intrMutex;
  std::condition_variable intrCv;
  std::vector<std::shared_ptr<Interrupt>> interrupts;
  // Being a set, it keeps a vector once however often it is added.
  std::set<int> pendingVectors;
  bool intrRunning = false;
  int delivered = 0;
  std::mutex dpcMutex;
  std::condition_variable dpcCv;
  std::deque<KDPC*> dpcQueue;
  bool dpcRunning = false;
  bool stopThreads = false;
  std::thread intrThread, dpcThread;
};

State& S();
bool ShouldFail(Fail f);
// Has to run before memory that may contain spin locks is given back.
void PurgeLockOrder(const void* begin, std::size_t bytes);
DeviceBlock* Block(DEVICE_OBJECT* device);
void StartThreads();
void StopThreads();
void FlushDpcs();
void InitBusDriver();
void FreeBusDriver();

}  // namespace kern::detail
