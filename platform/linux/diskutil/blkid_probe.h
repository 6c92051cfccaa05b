#pragma once

#include <vector>

#include "block_facts.h"

namespace tarnwick_standin {

// Fills in, by reading the devices with libblkid, what lsblk leaves empty when no device manager
// records it (file-system kind, version and label) or when the running kernel does not split a
// disk (the partitions of its table). Devices that cannot be opened are left as they are.
void complete_by_probing(std::vector<BlockDev>& devices);

}  // namespace tarnwick_standin
