#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_host {

// Injected at document start into the top frame of the window: the page object __TARNWICK__
// (invoke, listen, exit; emit, unlisten and restart exist but the native side refuses them) and
// the lower-level __TARNWICK_INTERNALS__ (invoke alone). Each message is posted as [key, text],
// `key` being the secret the native side answers only.
std::string bridge_script(std::string_view key);

// The script that hands one answer to the call `call` of the document `page`; `envelope` is the
// answer's JSON text, handed over as a text.
std::string answer_delivery_script(std::string_view page, std::uint64_t call, std::string_view envelope);

// The script that hands the event `event` to the page's listeners; `payload_json` is JSON text.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace tarnwick_host
