// libFuzzer target for the ticket reader: any text gives a ticket or a clean "EF-HELPER-DENIED".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = tarnwick_core::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ticket = protocol::parse_ticket(text);
  if (ticket) {
    auto again = protocol::parse_ticket(tarnwick_core::json::write(protocol::to_json(*ticket)));
    if (!again || *again != *ticket) __builtin_trap();
  } else if (ticket.error().code != "EF-HELPER-DENIED") {
    __builtin_trap();
  }
  return 0;
}
