// The device-access layer: each operation builds one request block, sends it to the board's device and
// turns the answer into a DevStatus (512 success). Arguments are checked in a fixed order and nothing
// is sent after the first failing check. A request that the system does not deliver is a failure:
// DEV_FAILED (513), DEV_INVALID_OBJECT for a find; no field of an undelivered block is read.
#pragma once
#include <cstdint>

#include "BoardRequest.h"
#include "platform/user/handles.h"

namespace boardapi {

struct BoardDevice {
  std::uint32_t Tag;
  DeviceKey Key;
  plat::HANDLE Handle;
  std::uint64_t BarMap[6];
  std::uint8_t BarMapCount[6];
};

// Base names of the devices, selected by a key's NameIndex.
extern const char* const kDeviceBaseNames[1];

bool DevOpenPath(plat::HANDLE* handle, std::uint8_t nameIndex, std::uint8_t deviceNumber);
bool DevRequest(BoardDevice* device, std::uint32_t code, BoardRequest* request);
DevStatus DevFind(DeviceKey* key, std::uint8_t n);
DevStatus DevGetDriverVersion(BoardDevice* device, std::uint8_t* major, std::uint8_t* minor,
                              std::uint8_t* revision);
DevStatus DevOpen(const DeviceKey* searchKey, BoardDevice* device);
DevStatus DevClose(BoardDevice* device);
DevStatus DevGetBarProps(BoardDevice* device, std::uint8_t bar, BarProps* out);
DevStatus DevMapBar(BoardDevice* device, std::uint8_t bar, std::uint64_t* address);
DevStatus DevUnmapBar(BoardDevice* device, std::uint64_t* address);
DevStatus DevRegisterNotification(BoardDevice* device, const IntrSource* source, NotifyObject* notify);
DevStatus DevWaitNotification(BoardDevice* device, NotifyObject* notify, std::uint32_t milliseconds);
DevStatus DevCancelNotification(BoardDevice* device, NotifyObject* notify);
// Ends a registration for good: the cancel request, and when the driver refuses it or never gets it,
// the event is closed and the tag made invalid all the same (the driver lets go of its reference when
// the handle is closed). Without it a failed cancel would leave the event open with nobody to close it,
// and a later wait on the object would wait for a signal that no transfer will give.
void DevDropNotification(BoardDevice* device, NotifyObject* notify);
DevStatus DevOpenDmaChannel(BoardDevice* device, std::uint8_t channel, const DmaProps* props);
DevStatus DevTransferUserBuffer(BoardDevice* device, std::uint8_t channel, const DmaTransfer* transfer,
                                std::uint32_t milliseconds);
DevStatus DevCloseDmaChannel(BoardDevice* device, std::uint8_t channel);
// These two answer a BoardResult: 0, -19 (not delivered or refused arm), -22 (refused preparation).
int DevPrepareCaptureDma(BoardDevice* device, void* target, std::uint32_t boardAddress, std::uint32_t bytes);
int DevArmCapture(BoardDevice* device);

// The DMA mode the library always asks for: ready input, local burst, burst-terminate input, 32 bits.
constexpr DmaProps kLibraryDmaProps{{0x07, 0x40, 0x00}};

}  // namespace boardapi
