// libFuzzer target for the bridge messages a page posts (its script writes them). Any text gives a
// request; an answer address, when there is one, is only a page token and a call number the page
// holds exactly (both go back into the page inside a script). A message that starts with the address
// the bridge script writes first keeps that address, readable or not, so that its call is answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/host/bridge_protocol.h"
#include "app/host/names.h"

namespace {

constexpr std::string_view address_token = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t address_call = 7;

void check_address(const tarnwick_host::CallAddress& from) {
  if (from.page.size() != 32 || from.page.find_first_not_of("0123456789abcdef") != std::string::npos) {
    __builtin_trap();
  }
  if (from.call == 0 || from.call > (std::uint64_t{1} << 53) - 1) __builtin_trap();
}

void check_request(const tarnwick_host::PageRequest& request) {
  if (auto* listen = std::get_if<tarnwick_host::ListenRequest>(&request)) {
    if (!tarnwick_host::is_platform_name(listen->event)) __builtin_trap();
  }
  if (auto* refused = std::get_if<tarnwick_host::RefusedRequest>(&request)) {
    if (refused->text.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input as a whole message.
  const auto message = tarnwick_host::read_page_message(text);
  if (message.from) check_address(*message.from);
  check_request(message.request);
  // The input as the rest of a message behind the address.
  if (text.empty() || (text[0] != ',' && text[0] != '}')) return 0;
  const std::string addressed =
      R"({"page":")" + std::string(address_token) + R"(","call":)" + std::to_string(address_call) + std::string(text);
  const auto answered = tarnwick_host::read_page_message(addressed);
  if (!answered.from || answered.from->page != address_token || answered.from->call != address_call) __builtin_trap();
  check_request(answered.request);
  return 0;
}
