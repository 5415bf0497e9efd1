// The shell's bridge script: the one poster to the shell's message handler. The shell runs this
// text in a script world of its own, where the handler is registered and no page script can see
// it or this closure, as the body of a function with four arguments: invokeKey, this run's
// bridge key, which goes only into the bridge's own messages; takenKey, the key by which the
// script API knows that this script took a call; and callEvent and replyEvent, the names of the
// document events by which the script API in the page's world hands over calls as JSON text
// {id, cmd, args} and gets its answers back.
"use strict";
const handlers = window.webkit && window.webkit.messageHandlers;
const bridge = handlers && handlers.quorelShell;
if (!bridge || typeof bridge.postMessage !== "function") return;

const post = bridge.postMessage.bind(bridge);
const stringify = JSON.stringify;
const parse = JSON.parse;
const dispatch = document.dispatchEvent.bind(document);

function answer(id, fields) {
  fields.id = id;
  dispatch(new CustomEvent(replyEvent, { detail: stringify(fields) }));
}

// Calls come from the script API, which hears this script take them; a call that some other
// script of this document sends is dropped, as the API does not hear it taken. Framed pages
// of other origins cannot reach the document at all. What is not a call is ignored.
window.addEventListener(callEvent, function (event) {
  const detail = event.detail;
  if (typeof detail !== "string") return;
  let call;
  try {
    call = parse(detail);
  } catch (error) {
    return;
  }
  if (!call || typeof call.id !== "number" || typeof call.cmd !== "string" || typeof call.args !== "string") return;
  const id = call.id;
  // Said before the dispatch of the call returns, so that a call nobody takes is rejected at
  // once. The script API cancels this event when it hears it; a call whose taking nobody heard
  // has been rejected already and must not run.
  const taking = new CustomEvent(replyEvent, { detail: stringify({ id: id, taken: takenKey }), cancelable: true });
  if (dispatch(taking)) return;
  let sent;
  try {
    sent = post({ cmd: call.cmd, args: call.args, key: invokeKey });
  } catch (error) {
    sent = Promise.reject(error);
  }
  Promise.resolve(sent).then(
    function (reply) {
      answer(id, { reply: typeof reply === "string" ? reply : null });
    },
    function (error) {
      answer(id, { error: error && typeof error.message === "string" ? error.message : String(error) });
    });
}, true);
