// The shell's bridge script: the one poster to the shell's message handler. The shell runs this
// text in a script world of its own, where the handler is registered and no page script can see
// it or this closure, as the body of a function with three arguments: invokeKey, this run's
// bridge key, which goes only into the bridge's own messages; and callEvent and replyEvent, the
// names of the document events by which the script API in the page's world hands over calls as
// JSON text {id, cmd, args} and gets its answers back.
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

// Any script of this document can send a call here, as it can call the API itself; framed
// pages of other origins cannot reach the document at all. What is not a call is ignored.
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
