// The bridge's serial EEPROM through CNTRL, the VPD capability, and the software reset.
#include "drv/Driver.h"

namespace vdx {

namespace {
// Directions are seen from the driver: it drives bit 26 towards the EEPROM and samples bit 27
// coming back.
constexpr std::uint32_t kClock = 1u << 24, kSelect = 1u << 25, kDataOut = 1u << 26, kDataIn = 1u << 27;
constexpr std::uint32_t kPresent = 1u << 28, kReload = 1u << 29, kReset = 1u << 30, kInputEnable = 1u << 31;
constexpr std::uint32_t kLines = kClock | kSelect | kDataOut | kDataIn;

// Gives one clock pulse. The falling edge writes back the value just read, so select and data out
// keep their levels throughout the pulse.
void eepromClock(BoardExtension* ext) {
  WriteBridge(ext, kCntrl, ReadBridge(ext, kCntrl) | kClock);
  std::uint32_t v = 0;
  // The repeated reads are the delay that holds the clock high, as each one has to travel to the
  // device and back.
  for (int i = 0; i < 20; ++i) v = ReadBridge(ext, kCntrl);
  WriteBridge(ext, kCntrl, v & ~kClock);
}

// Dropping the lines before raising select ends any earlier command and begins a new one. Bits go
// out highest first, and select stays high afterwards so that a data phase can follow.
void eepromShiftOut(BoardExtension* ext, std::uint32_t value, int bits) {
  std::uint32_t v = ReadBridge(ext, kCntrl) & ~kLines;
  WriteBridge(ext, kCntrl, v);
  v |= kSelect;
  WriteBridge(ext, kCntrl, v);
  for (int bit = bits - 1; bit >= 0; --bit) {
    WriteBridge(ext, kCntrl, ((value >> bit) & 1) ? v | kDataOut : v);
    eepromClock(ext);
  }
}

DevStatus serialRead32(BoardExtension* ext, std::uint32_t o, std::uint32_t* value) {
  // Start bit, read opcode 10 and an 8-bit word address. Offset 0x70 gives 0xC70 >> 1 = 0x638,
  // binary 110 0011 1000, which is word 0x38.
  eepromShiftOut(ext, (o | 0xC00) >> 1, 11);
  WriteBridge(ext, kCntrl, ReadBridge(ext, kCntrl) | kInputEnable | kDataOut);
  std::uint32_t result = 0, last = 0;
  for (int i = 0; i < 32; ++i) {
    eepromClock(ext);
    for (int k = 0; k < 20; ++k) last = ReadBridge(ext, kCntrl);
    // The first bit received ends up as bit 31, so the word at the lower address becomes the high
    // half, matching the order in which serialWrite32 stores the halves.
    result = (result << 1) | ((last >> 27) & 1);
  }
  WriteBridge(ext, kCntrl, last & ~(kLines | kInputEnable));
  *value = result;
  return DEV_SUCCESS;
}

// Writes two 16-bit words, high half first at the lower offset. Each word has its own sequence:
// write enable (0x4C0), write command with data, wait for ready, write disable (0x400).
DevStatus serialWrite32(BoardExtension* ext, std::uint32_t o, std::uint32_t value) {
  for (int half = 0; half < 2; ++half) {
    const std::uint32_t offset = o + 2u * static_cast<std::uint32_t>(half);
    const std::uint32_t word = half == 0 ? value >> 16 : value & 0xFFFF;
    eepromShiftOut(ext, 0x4C0, 11);
    eepromShiftOut(ext, (offset | 0xA00) >> 1, 11);
    std::uint32_t v = (ReadBridge(ext, kCntrl) & ~(kLines | kInputEnable)) | kSelect;
    for (int bit = 15; bit >= 0; --bit) {
      WriteBridge(ext, kCntrl, ((word >> bit) & 1) ? v | kDataOut : v);
      eepromClock(ext);
    }
    // Lowering select starts the programming cycle; raising it again lets the EEPROM show on its
    // data line when it is ready. The poll is bounded at 20000 reads so that it cannot hang.
    WriteBridge(ext, kCntrl, v & ~kSelect);
    WriteBridge(ext, kCntrl, v);
    std::uint32_t last = 0;
    for (int i = 0; i < 20000; ++i) {
      last = ReadBridge(ext, kCntrl);
      if (last & kDataIn) break;
    }
    eepromShiftOut(ext, 0x400, 11);
    WriteBridge(ext, kCntrl, ReadBridge(ext, kCntrl) & ~kLines);
  }
  return DEV_SUCCESS;
}

bool usesVpd(BoardExtension* ext) {
  if (ReadBridge(ext, kHardRevision) != 0x0A) return false;
  std::uint32_t pci = 0;
  BusConfigRead(ext, 8, &pci, 4);
  // The low byte of configuration dword 8 is the PCI revision ID; revision 0x0B stays on the
  // serial path even when the hardware revision reads 0x0A.
  return (pci & 0xFF) != 0x0B;
}

// Bit 31 of the capability dword is the handshake: a write sets it and waits for it to clear, a
// read clears it and waits for it to be set. The data must therefore be in place before a write
// command goes out. For offset 0x70 the write command is 0x80700003.
DevStatus vpdAccess(BoardExtension* ext, std::uint32_t o, std::uint32_t* value, bool write) {
  if (o & 3) {
    if (!write) *value = 0xFFFFFFFFu;
    return DEV_INVALID_OFFSET;
  }
  const std::uint32_t cap = FindCapability(ext, 3);
  if (!cap) return DEV_UNKNOWN_REQUEST;
  WriteBridge(ext, kCntrl, ReadBridge(ext, kCntrl) & ~kInputEnable);
  if (write) BusConfigWrite(ext, cap + 4, *value);
  const std::uint32_t command = (o << 16) | 3 | (write ? 0x80000000u : 0);
  // Each round reissues the command and polls 11 times at 5 ms, so a timeout comes after at least
  // 6 * 55 = 330 ms. Callers must be able to wait that long.
  for (int round = 0; round < 6; ++round) {
    BusConfigWrite(ext, cap, command);
    for (int poll = 0; poll < 11; ++poll) {
      DelayMs(5);
      std::uint32_t a = 0;
      BusConfigRead(ext, cap, &a, 4);
      const bool flag = a & 0x80000000u;
      if (!write && flag) {
        BusConfigRead(ext, cap + 4, value, 4);
        return DEV_SUCCESS;
      }
      if (write && !flag) return DEV_SUCCESS;
    }
  }
  if (!write) *value = 0xFFFFFFFFu;
  return DEV_WAIT_TIMEOUT;
}

DevStatus dwordAccess(BoardExtension* ext, std::uint32_t o, std::uint32_t* value, bool write) {
  // 508 is the last dword of a 512-byte range. Refusing here, before register 0x0C is touched,
  // leaves nothing to restore.
  if ((o & 3) || o > 508) return DEV_INVALID_OFFSET;
  std::uint32_t saved = 0;
  if (write) {
    saved = ReadBridge(ext, 0x0C);
    WriteBridge(ext, 0x0C, saved & ~0x00FF0000u);
  }
  DevStatus st;
  if (usesVpd(ext)) {
    if (!FindCapability(ext, 3))
      st = DEV_NO_VPD;
    else
      st = vpdAccess(ext, o, value, write) == DEV_SUCCESS ? DEV_SUCCESS : DEV_FAILED;
  } else {
    st = write ? serialWrite32(ext, o, *value) : serialRead32(ext, o, value);
  }
  // Restored whatever the outcome, so the field in bits 16 to 23 is zero only during the write.
  if (write) WriteBridge(ext, 0x0C, saved);
  return st;
}
}  // namespace

DevStatus EepromPresentRequest(BoardExtension* ext, BoardRequest* r) {
  r->Param0 = (r->Param0 & ~0xFFFFFFFFull) | ((ReadBridge(ext, kCntrl) & kPresent) ? 1u : 0u);
  return DEV_SUCCESS;
}

DevStatus EepromReadDword(BoardExtension* ext, std::uint32_t o, std::uint32_t* value) {
  *value = 0;
  // A refused offset leaves zero in the output, but a VPD timeout leaves all ones, so only the
  // status tells whether the value counts.
  return dwordAccess(ext, o, value, false);
}

DevStatus EepromWriteDword(BoardExtension* ext, std::uint32_t o, std::uint32_t value) {
  return dwordAccess(ext, o, &value, true);
}

DevStatus EepromRead16(BoardExtension* ext, std::uint32_t o, std::uint16_t* value) {
  *value = 0;
  if (o & 1) return DEV_INVALID_OFFSET;
  std::uint32_t v = 0;
  const DevStatus st = EepromReadDword(ext, o & ~3u, &v);
  if (st != DEV_SUCCESS) return st;
  *value = static_cast<std::uint16_t>((o & 2) ? v >> 16 : v);
  return DEV_SUCCESS;
}

DevStatus EepromWrite16(BoardExtension* ext, std::uint32_t o, std::uint16_t value) {
  if (o & 1) return DEV_INVALID_OFFSET;
  std::uint32_t v = 0;
  const DevStatus st = EepromReadDword(ext, o & ~3u, &v);
  if (st != DEV_SUCCESS) return st;
  // Swaps one half and keeps the other. With 0x12345678 stored, writing 0xABCD at offset 0x72
  // gives 0xABCD5678, and at 0x70 it gives 0x1234ABCD.
  v = (o & 2) ? (v & 0xFFFFu) | (static_cast<std::uint32_t>(value) << 16) : (v & 0xFFFF0000u) | value;
  return EepromWriteDword(ext, o & ~3u, v);
}

DevStatus EepromProbe(BoardExtension* ext, BoardRequest* r) {
  r->Param0 &= ~0xFFull;
  std::uint32_t v = 0, back = 0;
  DevStatus st = EepromReadDword(ext, 0x70, &v);
  if (st != DEV_SUCCESS) return st;
  // The complement differs from the old value in every bit, so a data line stuck at one level
  // cannot pass for a working EEPROM.
  st = EepromWriteDword(ext, 0x70, ~v);
  if (st != DEV_SUCCESS) return st;
  st = EepromReadDword(ext, 0x70, &back);
  if (st != DEV_SUCCESS) return st;
  if (back == ~v) {
    r->Param0 |= 1;
    EepromWriteDword(ext, 0x70, v);
  }
  return DEV_SUCCESS;
}

// Goes straight to the capability, without the 508 limit, the chip revision test or the register
// 0x0C change of dwordAccess, and returns the detailed status instead of DEV_FAILED.
DevStatus VpdRead(BoardExtension* ext, std::uint32_t o, std::uint32_t* value) { return vpdAccess(ext, o, value, false); }
DevStatus VpdWrite(BoardExtension* ext, std::uint32_t o, std::uint32_t value) { return vpdAccess(ext, o, &value, true); }

// Saves the configuration values that the reset and the EEPROM reload may disturb, pulses both
// bits in turn, then puts the values back. It sleeps or spins for at least 110 ms.
DevStatus ChipReset(BoardExtension* ext) {
  std::uint32_t cmd = 0;
  BusConfigRead(ext, 4, &cmd, 4);
  // The upper PCI status bits are cleared by writing ones, so writing the value back clears the
  // recorded bus errors.
  if (cmd & 0xF8000000u) BusConfigWrite(ext, 4, cmd);
  const bool qsr0 = ReadBridge(ext, kQsr) & 1;
  const std::uint32_t c = ReadBridge(ext, kCntrl) & ~(kReload | kReset);
  const bool present = c & kPresent;
  std::uint32_t line = 0, hotSwap = 0, pm = 0;
  BusConfigRead(ext, 0x3C, &line, 4);
  if (present) {
    BusConfigRead(ext, 0x48, &hotSwap, 4);
    BusConfigRead(ext, 0x44, &pm, 4);
  }
  WriteBridge(ext, kCntrl, c | kReset);
  DelayMs(100);
  WriteBridge(ext, kCntrl, c);
  WriteBridge(ext, kCntrl, c | kReload);
  DelayMs(10);
  WriteBridge(ext, kCntrl, c);
  if (qsr0) WriteBridge(ext, kQsr, ReadBridge(ext, kQsr) | 1);
  BusConfigWrite(ext, 0x3C, line);
  if (present) {
    // Bits 22 and 23 are written as zero because writing a one would clear the hot swap insertion
    // and extraction flags.
    BusConfigWrite(ext, 0x48, hotSwap & ~((1u << 17) | (1u << 22) | (1u << 23)));
    // Bit 15 is the PME status, which a one would clear, so it is masked out of the restored
    // value.
    BusConfigWrite(ext, 0x44, pm & ~(1u << 15));
  }
  return DEV_SUCCESS;
}

}  // namespace vdx
