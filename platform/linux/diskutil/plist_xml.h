#pragma once

#include <string>

#include "core/plist.h"

namespace tarnwick_standin {

// The XML property-list document the disk utility prints for `root`.
std::string to_xml_document(const tarnwick_core::enumerate::plist::Plist& root);

}  // namespace tarnwick_standin
