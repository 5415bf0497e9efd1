// The shell's script API: window.__SHELL__ (core.invoke, event.*) and window.__SHELL_INTERNALS__.
// The shell runs this text as the body of a function whose one argument, invokeKey, is this
// run's bridge key; it stays in this closure and goes only into the bridge's own messages.
"use strict";
const handlers = window.webkit && window.webkit.messageHandlers;
const bridge = handlers && handlers.quorelShell;
if (!bridge || typeof bridge.postMessage !== "function") return;

// Taken now, before any page script runs.
const post = bridge.postMessage.bind(bridge);
const stringify = JSON.stringify;
const parse = JSON.parse;
const NativePromise = Promise;

// Arguments travel as JSON text, so a call always settles: values JSON cannot carry
// (functions, cycles, BigInt) reject here instead of reaching the bridge.
function invoke(cmd, args) {
  let argsText;
  try {
    argsText = stringify(args === undefined ? {} : args);
  } catch (error) {
    return NativePromise.reject(error);
  }
  if (argsText === undefined) argsText = "{}";
  return new NativePromise(function (resolve, reject) {
    post({ cmd: String(cmd), args: argsText, key: invokeKey }).then(
      function (replyText) {
        // The envelope comes as JSON text so the value keeps its exact key order.
        let reply = null;
        try {
          reply = parse(replyText);
        } catch (error) {
          reject(error && typeof error.message === "string" ? error.message : error);
          return;
        }
        if (reply && reply.ok === true) resolve(reply.value);
        else reject(reply ? reply.value : null);
      },
      function (error) {
        reject(error && typeof error.message === "string" ? error.message : error);
      });
  });
}

// Page listeners: the native side knows them by the number chosen here.
const listeners = new Map();
let nextHandler = 1;

function listen(event, callback) {
  if (typeof callback !== "function") {
    return NativePromise.reject(new TypeError("listen needs a callback function"));
  }
  const handler = nextHandler++;
  listeners.set(handler, callback);
  return invoke("plugin:event|listen", { event: event, handler: handler }).then(
    function (eventId) {
      return function unlistenThis() {
        listeners.delete(handler);
        return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    },
    function (error) {
      listeners.delete(handler);
      throw error;
    });
}

function unlisten(event, eventId) {
  return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
}

function emit(event, payload) {
  return invoke("plugin:event|emit", { event: event, payload: payload });
}

function emitTo(target, event, payload) {
  return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
}

// Called by the shell with one event for a page listener, as JSON text.
function receive(text) {
  let message;
  try {
    message = parse(text);
  } catch (error) {
    return;
  }
  const callback = listeners.get(message.handler);
  if (!callback) return;
  try {
    callback({ event: message.event, id: message.handler, payload: message.payload });
  } catch (error) {
    console.error(error);
  }
}

Object.defineProperty(window, "__SHELL_INTERNALS__", {
  value: Object.freeze({ invoke: invoke, receive: receive }),
  enumerable: false, writable: false, configurable: false,
});
Object.defineProperty(window, "__SHELL__", {
  value: {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ emit: emit, emitTo: emitTo, listen: listen, unlisten: unlisten }),
  },
  enumerable: false, writable: false, configurable: false,
});
