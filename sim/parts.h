// zirnsim: device and bus timings, one table, read by the driver and the
// models. Each figure carries its source. Only the virtual clock sees them
// (or the real one under `zirnsim run --realtime`).
#ifndef ZIRNSIM_PARTS_H
#define ZIRNSIM_PARTS_H

#include "board.h"

namespace zirnsim::parts {

// --- Driver and bus -------------------------------------------------------
// One ioctl on a PCI board: a syscall plus a non-posted bus transaction,
// about a microsecond on PCI/PCIe boards of this class.
inline constexpr Nanos kRequestCost = 1000;

// --- KORVEL byte-wide JEDEC flash ------------------------------------------
// (section owned by the KORVEL model)

// --- LUNDRA flash controller -----------------------------------------------
// (section owned by the LUNDRA model)

// --- PELLAN EPCS devices and load-module engine ----------------------------
// (section owned by the PELLAN model)

} // namespace zirnsim::parts

#endif // ZIRNSIM_PARTS_H
