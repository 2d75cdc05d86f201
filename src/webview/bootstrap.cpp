/*
 * Builds the two scripts that join a web page to native code. An invoke in the page gets a number
 * and a parked promise, then leaves as a DOM event that the bridge script posts to the ipc
 * handler; the reply returns as another DOM event and settles the promise with that number. Native
 * events take a one-way path through window.__nativeEmit to the page's listeners. The bridge
 * script has to be listening before the page's first call, because a DOM event without a listener
 * is lost and its promise stays pending.
 */
#include "webview/bootstrap.h"

#include "base/json_writer.h"
#include "webview/types.h"

namespace vpn::webview {

namespace {

// Calls, replies and events cross between the page world and the bridge world as JSON text in
// the detail of DOM events on the document: text is the one thing both worlds can read.
constexpr std::string_view page_script_text = R"JS((() => {
  if (window.native) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('__native_reply', (e) => {
    let r; try { r = JSON.parse(e.detail); } catch { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(new Error(r.error));
  });
  document.addEventListener('__native_event', (e) => {
    let m; try { m = JSON.parse(e.detail); } catch { return; }
    for (const cb of [...(listeners.get(m.event) || [])]) {
      try { cb(m.payload); } catch (err) { console.error(err); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('__native_call',
      { detail: JSON.stringify({ id, cmd: String(cmd), args: args ?? {} }) }));
  });
  const listen = (event, cb) => {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(cb);
    return () => { const l = listeners.get(event) || []; const i = l.indexOf(cb); if (i >= 0) l.splice(i, 1); };
  };
  const startDragging = () => invoke('__window_start_drag', {});
  Object.defineProperty(window, 'native', { value: Object.freeze({
    invoke, listen, label: __LABEL__,
    setTitle: (title) => invoke('__window_set_title', { title: String(title) }),
    startDragging,
  }) });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('[data-drag-region]') || t.closest('button, input, a, select, textarea, [data-no-drag]')) return;
    e.preventDefault();
    startDragging();
  }, true);
})();
)JS";

// The id is parsed out of the call only so that a failed postMessage can still be answered under
// it. Text that does not parse leaves id 0, which matches no promise since the page counts from 1.
constexpr std::string_view bridge_script_text = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const reply = (text) => document.dispatchEvent(new CustomEvent('__native_reply', { detail: text }));
  document.addEventListener('__native_call', (e) => {
    const text = String(e.detail);
    let id = 0; try { id = JSON.parse(text).id; } catch {}
    handler.postMessage(text).then(reply,
      (err) => reply(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) })));
  });
  window.__nativeEmit = (text) => document.dispatchEvent(new CustomEvent('__native_event', { detail: text }));
})();
)JS";

}  // namespace

std::string page_bootstrap_script(std::string_view label) {
    std::string script(page_script_text);
    std::string literal;
    // The placeholder stands bare in the script, so the literal has to bring its own quotes and
    // escapes.
    append_json_string(literal, label);
    // 9 is the length of __LABEL__; the script holds it once, so the search cannot miss.
    script.replace(script.find("__LABEL__"), 9, literal);
    return script;
}

std::string bridge_world_script() {
    return std::string(bridge_script_text);
}

}  // namespace vpn::webview
