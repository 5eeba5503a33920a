// The resize record a file may carry in an extended attribute, or the folder
// in a record file (a folder handed over can carry any bytes there): what
// parses must describe a rewrite that stays inside the old length, with its
// parts inside the bytes given and the check at their end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "folder/SectorIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sector_io::ResizeRecord r;
    if (!sector_io::parseResizeRecord(data, size, &r)) return 0;
    const auto* path = reinterpret_cast<const uint8_t*>(r.path.data());
    if (r.pos % sector_io::kSectorSize != 0 || r.pos > r.oldSize ||
        r.oldLength > r.oldSize - r.pos || r.oldLength > sector_io::kSectorSize || path < data ||
        path + r.path.size() != r.old || r.old + r.oldLength != r.check ||
        r.check != data + r.checked || r.checked + sector_io::kRecordCheckSize != size)
        std::abort();
    return 0;
}
