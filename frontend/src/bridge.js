// The shell's bridge to the backend: window.talvox with call(method, ...args) → Promise,
// methods (the names offered), on(eventName, handler) and openURL(address).
// Everything the page sends to the backend goes through here.

export function bridge() {
  const b = window.talvox;
  return b && typeof b.call === 'function' ? b : null;
}

export function hasBridge() {
  return bridge() !== null;
}

// True when the bound object offers the named method.
export function offers(method) {
  const b = bridge();
  return !!b && Array.isArray(b.methods) && b.methods.includes(method);
}

// Calls a bound method. Without the bridge the call is refused; a synchronous throw
// of the bridge becomes a rejection, so callers only ever deal with one promise.
export function call(method, ...args) {
  const b = bridge();
  if (!b) return Promise.reject(new Error('Backend not connected'));
  try {
    return Promise.resolve(b.call(method, ...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Fire-and-forget call: the result and any failure are deliberately ignored.
export function send(method, ...args) {
  if (!hasBridge()) return;
  call(method, ...args).catch(() => {});
}

export function subscribe(eventName, handler) {
  const b = bridge();
  if (!b || typeof b.on !== 'function') return;
  b.on(eventName, (payload) => {
    try {
      handler(payload);
    } catch (err) {
      // One bad payload must not take the event bridge down with it.
      console.error(`handling "${eventName}" failed`, err);
    }
  });
}

export function openURL(address) {
  const b = bridge();
  if (!b || typeof b.openURL !== 'function') return;
  try {
    Promise.resolve(b.openURL(address)).catch(() => {});
  } catch {
    // Nothing to show: the link simply does nothing.
  }
}

// The text of a failed call: an Error's message or a plain string; '' when there is none.
export function failureText(reason) {
  if (typeof reason === 'string') return reason.trim();
  if (reason && typeof reason.message === 'string') return reason.message.trim();
  return '';
}
