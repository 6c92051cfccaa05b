#include "app/host/bridge_script.h"

namespace tarnwick_host {

// The page talks JSON text both ways; the JSON functions are taken before any page script can replace them.
const std::string_view bridge_script = R"JS((() => {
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

  const send = (message) => {
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject('arguments cannot be sent as JSON: ' + String(e && e.message));
    }
    return post(text).then(unwrap, (e) => { throw String(e && e.message !== undefined ? e.message : e); });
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
  define(window, '__TARNWICK_INTERNALS__', fixed(freeze({ invoke })));
  define(window, '__TARNWICK__', fixed(freeze({
    invoke,
    listen,
    exit: (status = 0) => op('exit', { status }),
    emit: (event, payload) => op('emit', { event, payload }),
    unlisten,
    restart: () => op('restart', {}),
  })));
})();
)JS";

std::string event_delivery_script(std::string_view event_name_json, std::string_view payload_json) {
  std::string script = "window.__TARNWICK_DELIVER__(";
  script += event_name_json;
  script += ',';
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace tarnwick_host
