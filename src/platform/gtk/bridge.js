// Injected at document start into the main frame of the page's origin.
// Gives the page window.__VELTO__ = { invoke, listen } over the web view's
// script-message channel "velto", and takes event deliveries from the native
// side through window.__VELTO_DELIVER__(event, payloadJson).
(() => {
  'use strict';
  if (window.__VELTO__ || location.origin !== 'velto://localhost') return;

  const channel = window.webkit.messageHandlers.velto;
  const handlers = new Map(); // listener id -> { event, handler }
  let nextId = 1;

  const errorText = (error) =>
    error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error);

  // Resolves with the command's JSON answer; rejects with its error text.
  async function invoke(name, args) {
    const call = { name: String(name) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      call.bytes = Array.from(bytes);
    } else {
      call.args = args === undefined ? {} : args;
    }
    // The native side answers every call with the text of {"ok": answer} or
    // {"error": text} through the message's error channel, which carries text
    // as it is; anything else there is the web view's own failure.
    let text;
    try {
      text = await channel.postMessage(JSON.stringify(call));
    } catch (error) {
      text = errorText(error);
    }
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw String(text);
    }
    if (reply === null || typeof reply !== 'object') throw String(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
    return reply.ok;
  }

  // Resolves with a function that ends the subscription.
  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event: String(event), handler });
    try {
      await invoke('shell:event.listen', { event: String(event), id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => {
      if (!handlers.delete(id)) return Promise.resolve();
      return invoke('shell:event.unlisten', { event: String(event), id });
    };
  }

  function deliver(event, payloadJson) {
    const payload = JSON.parse(payloadJson);
    for (const [id, entry] of Array.from(handlers)) {
      if (entry.event !== event || !handlers.has(id)) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__VELTO__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, configurable: false, writable: false,
  });
  Object.defineProperty(window, '__VELTO_DELIVER__', {
    value: deliver, enumerable: false, configurable: false, writable: false,
  });

  // Drag regions: the web view does not honour the app-region style, so a
  // primary press inside an element of class drag-region (and outside any
  // no-drag element) starts a window move, and a double press toggles
  // maximise.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('.drag-region');
    if (!region || e.target.closest('.no-drag')) return;
    e.preventDefault();
    const name = e.detail === 2 ? 'shell:window.toggle_maximize' : 'shell:window.start_dragging';
    invoke(name, {}).catch((error) => console.error(error));
  }, true);
})();
