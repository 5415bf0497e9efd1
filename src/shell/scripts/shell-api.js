// The shell's script API: window.__SHELL__ (core.invoke, event.*) and window.__SHELL_INTERNALS__.
// The shell runs this text in the page's own world as the body of a function with five
// arguments: maxArgumentBytes, the bound of a call's argument text in UTF-8 bytes;
// argumentBytesText, the shell's rejection of a call past it; takenKey, by which the bridge
// script says that it took a call; and callEvent and replyEvent, the names of the document
// events that carry calls to the shell's bridge script and its answers. That script runs in a
// world of its own, holds the bridge key and alone can post to the shell; only text crosses
// between the two.
"use strict";

// document.open() runs the shell's document-start scripts again in a document that keeps the
// API it had, which no page can replace. That API stays; its listener is gone with every other,
// so its calls are rejected at once.
if (Object.prototype.hasOwnProperty.call(window, "__SHELL__")) return;

// Taken now, before any page script runs.
const stringify = JSON.stringify;
const parse = JSON.parse;
const NativePromise = Promise;
const NativeCustomEvent = CustomEvent;
const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
const detailOf = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
const stopHere = Function.prototype.call.bind(Event.prototype.stopImmediatePropagation);
const cancel = Function.prototype.call.bind(Event.prototype.preventDefault);

// The rejection of a call that the bridge script did not take, or whose taking this API did not
// hear: the bridge script was never there, or document.open() removed this API's listener.
const notTakenText = "the shell bridge is not available in this document";

// UTF-8 bytes of a text, counted only as far as the bound: a code unit is one to three bytes,
// a surrogate pair four.
function overBound(text) {
  if (text.length > maxArgumentBytes) return true;
  if (text.length * 3 <= maxArgumentBytes) return false;
  let bytes = 0;
  for (let i = 0; i < text.length && bytes <= maxArgumentBytes; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.length &&
             text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) < 0xe000) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes > maxArgumentBytes;
}

// Calls waiting for their answer, by number.
const pending = new Map();
let nextCall = 1;
// The call being handed over, and whether the bridge script has taken it. Only the bridge
// script knows takenKey, so no listener of the page can say a call was taken when it was not.
let handingOver = 0;
let taken = false;

// An answer of the bridge script: {id, reply} with the shell's envelope as JSON text, or
// {id, error} when the post itself failed. Listened for on the window in the capture phase, from
// document start, so it is heard before any listener of the page.
window.addEventListener(replyEvent, function (event) {
  let answer;
  try {
    answer = parse(detailOf(event));
  } catch (error) {
    return;
  }
  if (answer && answer.taken !== undefined) {
    // No listener of the page sees this, so none learns the key.
    stopHere(event);
    if (answer.taken === takenKey && answer.id === handingOver) {
      taken = true;
      // Tells the bridge script that the call was heard as taken: only then does it post it.
      cancel(event);
    }
    return;
  }
  const call = answer && pending.get(answer.id);
  if (!call) return;
  pending.delete(answer.id);
  if (typeof answer.reply !== "string") {
    call.reject(typeof answer.error === "string" ? answer.error : null);
    return;
  }
  // The envelope comes as JSON text so the value keeps its exact key order.
  let reply = null;
  try {
    reply = parse(answer.reply);
  } catch (error) {
    call.reject(error && typeof error.message === "string" ? error.message : error);
    return;
  }
  if (reply && reply.ok === true) call.resolve(reply.value);
  else call.reject(reply ? reply.value : null);
}, true);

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
  // The shell refuses it too; checked here, an honest oversized call never leaves the page.
  if (overBound(argsText)) return NativePromise.reject(argumentBytesText);
  return new NativePromise(function (resolve, reject) {
    const id = nextCall++;
    const request = stringify({ id: id, cmd: String(cmd), args: argsText });
    pending.set(id, { resolve: resolve, reject: reject });
    // The bridge script says at once that it took the call, and answers later with replyEvent.
    // Framed pages of other origins cannot reach this document, so they can neither send on
    // this channel nor listen to it. A listener of the page may make a call of its own while
    // this one is handed over.
    const outer = handingOver, outerTaken = taken;
    handingOver = id;
    taken = false;
    dispatch(new NativeCustomEvent(callEvent, { detail: request }));
    const tookIt = taken;
    handingOver = outer;
    taken = outerTaken;
    if (!tookIt) {
      pending.delete(id);
      reject(notTakenText);
    }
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

// Called by the shell with one event for this page: the header {event, handlers} as JSON text
// and the payload's JSON text. The payload is parsed once, and every listener named gets that
// same value object (a listener that changes it changes it for the ones after it).
function receive(headerText, payloadText) {
  let header;
  try {
    header = parse(headerText);
  } catch (error) {
    return;
  }
  if (!header || !Array.isArray(header.handlers)) return;
  let payload;
  try {
    payload = parse(payloadText);
  } catch (error) {
    payload = payloadText;
  }
  for (const handler of header.handlers) {
    const callback = listeners.get(handler);
    if (!callback) continue;
    try {
      callback({ event: header.event, id: handler, payload: payload });
    } catch (error) {
      console.error(error);
    }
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
