#include "app/host/bridge_script.h"

#include "core/json.h"

namespace tarnwick_host {

namespace {

// The page talks JSON text both ways; the JSON functions are taken before any page script can replace them.
// Every message goes with the key, which only this closure holds: the channel itself is open to
// every frame of the page, and no page or frame script can read the key from here.
constexpr std::string_view bridge_function = R"JS(((key) => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tarnwick;
  if (!channel || window.__TARNWICK__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const define = Object.defineProperty;
  const freeze = Object.freeze;
  const listeners = new Map();
  let nextListenerId = 1;

  const unwrap = (text) => {
    const envelope = parse(text);
    if (envelope && 'ok' in envelope) return envelope.ok;
    if (envelope && 'error' in envelope) throw envelope.error;
    throw envelope && 'refused' in envelope ? envelope.refused : 'malformed answer from the program';
  };

  // Answers come back through __TARNWICK_ANSWER__ with this document's token and the call's number;
  // an answer meant for an earlier document, or for no waiting call, is dropped.
  const random = crypto.getRandomValues.bind(crypto);
  const page = Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const waiting = new Map();
  let nextCall = 1;

  const send = (message) => {
    const call = nextCall++;
    let text;
    try {
      text = stringify({ page, call, ...message });
    } catch (e) {
      return Promise.reject('arguments cannot be sent as JSON: ' + String(e && e.message));
    }
    return new Promise((resolve, reject) => {
      waiting.set(call, resolve);
      try {
        post([key, text]);
      } catch (e) {
        waiting.delete(call);
        reject(String(e && e.message !== undefined ? e.message : e));
      }
    }).then(unwrap);
  };

  const answer = (token, call, text) => {
    if (token !== page || !waiting.has(call)) return;
    const resolve = waiting.get(call);
    waiting.delete(call);
    resolve(text);
  };

  const invoke = (cmd, args = {}) => send({ kind: 'invoke', cmd, args });
  const op = (name, fields) => send({ kind: 'op', op: name, ...fields });

  const unlisten = (event, id) => op('unlisten', { event, id });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return op('listen', { event }).then(() => {
      const id = nextListenerId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => unlisten(event, id);
    });
  };

  const deliver = (event, payload) => {
    const registered = listeners.get(event);
    if (!registered) return;
    for (const [id, handler] of registered) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  define(window, '__TARNWICK_DELIVER__', fixed(deliver));
  define(window, '__TARNWICK_ANSWER__', fixed(answer));
  define(window, '__TARNWICK_INTERNALS__', fixed(freeze({ invoke })));
  define(window, '__TARNWICK__', fixed(freeze({
    invoke,
    listen,
    exit: (status = 0) => op('exit', { status }),
    emit: (event, payload) => op('emit', { event, payload }),
    unlisten,
    restart: () => op('restart', {}),
  })));
}))JS";

// JSON text is a script expression once the two line separators that older script readers end a
// line at are escaped as well. In JSON they stand only inside strings, where the escape means the same.
std::string script_expression(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string script_string(std::string_view text) {
  return script_expression(tarnwick_core::json::write(tarnwick_core::json::Ordered(std::string(text))));
}

}  // namespace

std::string bridge_script(std::string_view key) {
  return std::string(bridge_function) + "(" + script_string(key) + ");\n";
}

std::string answer_delivery_script(std::string_view page, std::uint64_t call, std::string_view envelope) {
  return "window.__TARNWICK_ANSWER__(" + script_string(page) + "," + std::to_string(call) + "," +
         script_string(envelope) + ");";
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__TARNWICK_DELIVER__(" + script_string(event) + "," + script_expression(payload_json) + ");";
}

}  // namespace tarnwick_host
