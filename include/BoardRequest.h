// The wire format between the board API library and the board driver: the request block that every
// device-control request carries in and out, the records inside it, the notification object in the
// library's memory, the status words and the device-control codes. Little-endian throughout; every
// 64-bit field that carries an address or a handle holds the whole 64-bit value.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr std::uint32_t kTagValid = 0x5F504C58u;    // bytes 58 4C 50 5F
constexpr std::uint32_t kTagInvalid = 0x564F4944u;  // bytes 44 49 4F 56

// The identity of one board. In a search key every field from Bus to Revision may be "any" (all ones).
struct DeviceKey {
  std::uint32_t Tag;
  std::uint8_t Bus;
  std::uint8_t Slot;
  std::uint8_t Function;
  std::uint8_t Reserved7;
  std::uint16_t VendorId;
  std::uint16_t DeviceId;
  std::uint16_t SubVendorId;
  std::uint16_t SubDeviceId;
  std::uint8_t Revision;
  std::uint8_t NameIndex;     // index into the library's device base names; 0 in a found key
  std::uint8_t DeviceNumber;  // the n of \\.\VDX4270-n
  std::uint8_t Reserved19;
  std::uint32_t AccessMode;  // 0: requests go to the driver
  std::uint8_t Reserved24[36];
};

struct BarProps {
  std::uint64_t BusAddress;
  std::uint64_t PhysicalAddress;  // 0 when the BAR is not present
  std::uint64_t Size;
  std::uint8_t IsIoSpace;
  std::uint8_t Prefetchable;
  std::uint8_t Reserved26[6];
};

// Interrupt sources whose arrival sets a registered event.
constexpr std::uint8_t kSourceDma0Done = 0x10;
constexpr std::uint8_t kSourceDma1Done = 0x20;
struct IntrSource {
  std::uint32_t Mask;
  std::uint8_t Sources;
  std::uint8_t MoreSources;
  std::uint8_t Reserved6[6];
};

// Bridge DMA mode as three bytes; the library always sends 07 40 00.
struct DmaProps {
  std::uint8_t Bytes[3];
};

constexpr std::uint32_t kDmaFlagTerminalCountIntr = 0x1;
constexpr std::uint32_t kDmaFlagBoardToHost = 0x2;
struct DmaTransfer {
  std::uint64_t HostAddress;
  std::uint32_t PciAddressHigh;
  std::uint32_t BoardAddress;  // local address of the board (its window)
  std::uint32_t ByteCount;
  std::uint32_t Flags;
};

// Lives in the library's memory; the driver reads Event and writes RecordId through its address.
struct NotifyObject {
  std::uint32_t Tag;
  std::uint32_t Reserved4;
  std::uint64_t RecordId;  // the driver's opaque identity of its record
  std::uint64_t Event;     // the event handle
};

struct BoardRequest {
  std::uint32_t Status;
  DeviceKey Key;
  std::uint64_t Param0;
  std::uint64_t Param1;
  std::uint64_t Param2;
  std::uint8_t Data[72];
};

static_assert(sizeof(DeviceKey) == 60);
static_assert(offsetof(DeviceKey, Tag) == 0 && offsetof(DeviceKey, Bus) == 4 && offsetof(DeviceKey, Slot) == 5 &&
              offsetof(DeviceKey, Function) == 6 && offsetof(DeviceKey, VendorId) == 8 &&
              offsetof(DeviceKey, DeviceId) == 10 && offsetof(DeviceKey, SubVendorId) == 12 &&
              offsetof(DeviceKey, SubDeviceId) == 14 && offsetof(DeviceKey, Revision) == 16 &&
              offsetof(DeviceKey, NameIndex) == 17 && offsetof(DeviceKey, DeviceNumber) == 18 &&
              offsetof(DeviceKey, AccessMode) == 20 && offsetof(DeviceKey, Reserved24) == 24);
static_assert(sizeof(BarProps) == 32);
static_assert(offsetof(BarProps, PhysicalAddress) == 8 && offsetof(BarProps, Size) == 16 &&
              offsetof(BarProps, IsIoSpace) == 24 && offsetof(BarProps, Prefetchable) == 25);
static_assert(sizeof(IntrSource) == 12);
static_assert(offsetof(IntrSource, Sources) == 4 && offsetof(IntrSource, MoreSources) == 5);
static_assert(sizeof(DmaProps) == 3);
static_assert(sizeof(DmaTransfer) == 24);
static_assert(offsetof(DmaTransfer, PciAddressHigh) == 8 && offsetof(DmaTransfer, BoardAddress) == 12 &&
              offsetof(DmaTransfer, ByteCount) == 16 && offsetof(DmaTransfer, Flags) == 20);
static_assert(sizeof(NotifyObject) == 24);
static_assert(offsetof(NotifyObject, RecordId) == 8 && offsetof(NotifyObject, Event) == 16);
static_assert(sizeof(BoardRequest) == 160);
static_assert(offsetof(BoardRequest, Key) == 4 && offsetof(BoardRequest, Param0) == 64 &&
              offsetof(BoardRequest, Param1) == 72 && offsetof(BoardRequest, Param2) == 80 &&
              offsetof(BoardRequest, Data) == 88);
static_assert(sizeof(BarProps) <= sizeof(BoardRequest::Data) && sizeof(DmaTransfer) <= sizeof(BoardRequest::Data));

// Status word of a request block and of the library's device-access layer.
using DevStatus = std::uint32_t;
constexpr DevStatus DEV_SUCCESS = 512;
constexpr DevStatus DEV_FAILED = 513;
constexpr DevStatus DEV_NULL_ARGUMENT = 514;
constexpr DevStatus DEV_UNKNOWN_REQUEST = 515;
constexpr DevStatus DEV_OPEN_FAILED = 516;
constexpr DevStatus DEV_BUS_REQUEST_FAILED = 517;
constexpr DevStatus DEV_INVALID_OBJECT = 518;
constexpr DevStatus DEV_VERSION_MISMATCH = 519;
constexpr DevStatus DEV_INVALID_OFFSET = 520;
constexpr DevStatus DEV_NO_SUCH_BUFFER = 521;
constexpr DevStatus DEV_INVALID_SIZE = 522;  // a BAR of size 0, a byte count not of the access width
constexpr DevStatus DEV_INVALID_ADDRESS = 523;
constexpr DevStatus DEV_INVALID_ACCESS_WIDTH = 524;
constexpr DevStatus DEV_INVALID_BAR_INDEX = 525;
constexpr DevStatus DEV_POWER_STATE_UNSUPPORTED = 526;
constexpr DevStatus DEV_NO_LOCAL_WINDOW = 527;
constexpr DevStatus DEV_INVALID_HANDLE = 528;
constexpr DevStatus DEV_IO_SPACE_BAR = 529;
constexpr DevStatus DEV_INSUFFICIENT_RESOURCES = 531;
constexpr DevStatus DEV_WAIT_TIMEOUT = 532;
constexpr DevStatus DEV_WAIT_ABANDONED = 533;
constexpr DevStatus DEV_DMA_NOT_OWNED = 534;
constexpr DevStatus DEV_DMA_INVALID_CHANNEL = 535;
constexpr DevStatus DEV_DMA_NOT_DONE = 537;
constexpr DevStatus DEV_DMA_BUSY = 538;
constexpr DevStatus DEV_BUFFER_NOT_DESCRIBED = 541;
constexpr DevStatus DEV_BUFFER_NOT_LOCKED = 542;
constexpr DevStatus DEV_POWERED_DOWN = 545;
constexpr DevStatus DEV_NO_VPD = 547;

// Buffered codes of device type 0x22 with any access.
constexpr std::uint32_t BoardIoctl(std::uint32_t function) { return (0x22u << 16) | (function << 2); }

constexpr std::uint32_t BOARD_IOCTL_DRIVER_VERSION = 0x222000;
constexpr std::uint32_t BOARD_IOCTL_CHIP_TYPE = 0x222008;
constexpr std::uint32_t BOARD_IOCTL_PORT_PROPERTIES = 0x222010;
constexpr std::uint32_t BOARD_IOCTL_CHIP_RESET = 0x222014;
constexpr std::uint32_t BOARD_IOCTL_FIND_DEVICE = 0x222018;
constexpr std::uint32_t BOARD_IOCTL_BAR_PROPERTIES = 0x22201C;
constexpr std::uint32_t BOARD_IOCTL_BAR_MAP = 0x222020;
constexpr std::uint32_t BOARD_IOCTL_BAR_UNMAP = 0x222024;
constexpr std::uint32_t BOARD_IOCTL_PCI_CONFIG_READ = 0x222028;
constexpr std::uint32_t BOARD_IOCTL_PCI_CONFIG_WRITE = 0x22202C;
constexpr std::uint32_t BOARD_IOCTL_PCI_CONFIG_READ_ALT = 0x222030;
constexpr std::uint32_t BOARD_IOCTL_PCI_CONFIG_WRITE_ALT = 0x222034;
constexpr std::uint32_t BOARD_IOCTL_REGISTER_READ = 0x222038;
constexpr std::uint32_t BOARD_IOCTL_REGISTER_WRITE = 0x22203C;
constexpr std::uint32_t BOARD_IOCTL_REGISTER_READ_ALT = 0x222040;
constexpr std::uint32_t BOARD_IOCTL_REGISTER_WRITE_ALT = 0x222044;
constexpr std::uint32_t BOARD_IOCTL_PHYS_BUFFER_ALLOCATE = 0x222048;
constexpr std::uint32_t BOARD_IOCTL_PHYS_BUFFER_FREE = 0x22204C;
constexpr std::uint32_t BOARD_IOCTL_PHYS_BUFFER_MAP = 0x222050;
constexpr std::uint32_t BOARD_IOCTL_PHYS_BUFFER_UNMAP = 0x222054;
constexpr std::uint32_t BOARD_IOCTL_COMMON_BUFFER_PROPERTIES = 0x222058;
constexpr std::uint32_t BOARD_IOCTL_PORT_BLOCK_READ = 0x22205C;
constexpr std::uint32_t BOARD_IOCTL_PORT_BLOCK_WRITE = 0x222060;
constexpr std::uint32_t BOARD_IOCTL_BAR_BLOCK_READ = 0x222064;
constexpr std::uint32_t BOARD_IOCTL_BAR_BLOCK_WRITE = 0x222068;
constexpr std::uint32_t BOARD_IOCTL_VPD_READ = 0x22206C;
constexpr std::uint32_t BOARD_IOCTL_VPD_WRITE = 0x222070;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_PRESENT = 0x222074;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_PROBE = 0x222078;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_READ32 = 0x222088;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_WRITE32 = 0x22208C;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_READ16 = 0x222090;
constexpr std::uint32_t BOARD_IOCTL_EEPROM_WRITE16 = 0x222094;
constexpr std::uint32_t BOARD_IOCTL_INTR_ENABLE = 0x2220A0;
constexpr std::uint32_t BOARD_IOCTL_INTR_DISABLE = 0x2220A4;
constexpr std::uint32_t BOARD_IOCTL_NOTIFY_REGISTER = 0x2220AC;
constexpr std::uint32_t BOARD_IOCTL_NOTIFY_CANCEL = 0x2220B0;
constexpr std::uint32_t BOARD_IOCTL_NOTIFY_STATUS = 0x2220B8;
constexpr std::uint32_t BOARD_IOCTL_DMA_CONTROL = 0x2220BC;
constexpr std::uint32_t BOARD_IOCTL_DMA_STATUS = 0x2220C0;
constexpr std::uint32_t BOARD_IOCTL_DMA_OPEN = 0x2220C4;
constexpr std::uint32_t BOARD_IOCTL_DMA_BLOCK_TRANSFER = 0x2220C8;
constexpr std::uint32_t BOARD_IOCTL_DMA_USER_TRANSFER = 0x2220CC;
constexpr std::uint32_t BOARD_IOCTL_DMA_CLOSE = 0x2220D0;
constexpr std::uint32_t BOARD_IOCTL_PREPARE_CAPTURE = 0x222400;
constexpr std::uint32_t BOARD_IOCTL_ARM_CAPTURE = 0x222404;
constexpr std::uint32_t BOARD_IOCTL_SET_MONITOR_EVENT = 0x222408;
constexpr std::uint32_t BOARD_IOCTL_RELEASE_MONITOR_EVENT = 0x22240C;

static_assert(BOARD_IOCTL_DRIVER_VERSION == BoardIoctl(0x800) && BOARD_IOCTL_DMA_CLOSE == BoardIoctl(0x834));
static_assert(BOARD_IOCTL_PREPARE_CAPTURE == BoardIoctl(0x900) &&
              BOARD_IOCTL_RELEASE_MONITOR_EVENT == BoardIoctl(0x903));

// The driver version that the library accepts, as the version request answers it in Param0.
constexpr std::uint32_t kDriverVersion = 0x00050202;
